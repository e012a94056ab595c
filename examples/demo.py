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

    trading_calendar()


def trading_calendar():
    """Writes the sample data tree into this run's data root and asks the calendar."""
    import datetime
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(SRC), "tools"))
    from make_sample_data import make_sample_data
    from orbisk.mod.talvo import setting
    from orbisk.mod.talvo.modules.kdcelery_utils import tradingday_util as td

    make_sample_data(os.path.dirname(setting.INFO_PATH))
    eve = datetime.datetime(2024, 2, 8, 15)
    print("\ntrading calendar (sample data: Shanghai exchange sessions):")
    print("  last days before Spring Festival 2024:", td.getDateCount(eve, -3))
    print("  next trading day after %s: %s" % (eve.date(), td.next_trade_day(eve).date()))
    print("  National Day week 2024:", td.getDateRange(datetime.date(2024, 9, 28), datetime.date(2024, 10, 9)))
    print("  trading days in 2024:", len([d for d in td.getAllTradeDays() if d.startswith("2024")]))


if __name__ == "__main__":
    main()
