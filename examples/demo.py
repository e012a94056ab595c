"""What the kit can show so far: every built module imports, and where the
settings put the user's directories (for the throw-away home of this run)."""
import importlib
import os

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")


def built_modules():
    for dirpath, _, files in os.walk(os.path.join(SRC, "orbisk")):
        for name in sorted(files):
            if name.endswith(".cpp"):
                rel = os.path.relpath(os.path.join(dirpath, name[:-4]), SRC)
                yield rel.replace(os.sep, ".")


def main():
    print("orbisk modules:")
    for dotted in sorted(built_modules()):
        mod = importlib.import_module(dotted)
        print("  %-60s %s" % (dotted, os.path.basename(mod.__file__)))

    from orbisk.mod.talvo import setting
    print("\nsettings (home = %s):" % setting.USER_PATH)
    for name in ("ROOT_PATH", "CONF_PATH", "INFO_PATH", "DATA_PATH"):
        print("  %-10s %s" % (name, getattr(setting, name)))


if __name__ == "__main__":
    main()
