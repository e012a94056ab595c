"""Runs every benchmark script under bench/ and prints one table.

A script prints its rows as `measure<TAB>ours<TAB>comparison<TAB>ratio`; any
other line it prints is shown after the table.  Scripts whose names start with
an underscore are helpers, not benchmarks.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main(names):
    scripts = sorted(f for f in os.listdir(HERE)
                     if f.endswith(".py") and not f.startswith("_") and f != "run.py")
    if names:
        known = {s[:-3] for s in scripts}
        unknown = [n for n in names if (n[:-3] if n.endswith(".py") else n) not in known]
        if unknown:
            print("no benchmark script %s; the scripts under bench/ are:\n  %s"
                  % (", ".join(unknown), "\n  ".join(sorted(known))), file=sys.stderr)
            return 2
        scripts = [s for s in scripts if s[:-3] in names or s in names]
    rows, notes, failed = [], [], []
    for script in scripts:
        proc = subprocess.run([sys.executable, os.path.join(HERE, script)],
                              capture_output=True, text=True)
        for line in proc.stdout.splitlines():
            cells = line.split("\t")
            if len(cells) == 4:
                rows.append([script[:-3]] + cells)
            elif line.strip():
                notes.append("%s: %s" % (script[:-3], line))
        if proc.returncode != 0:
            failed.append(script)
            notes.append("%s failed:\n%s" % (script, proc.stderr[-2000:]))
    header = ["script", "measure", "ours", "comparison", "ratio"]
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(5)]
    line = "  ".join(h.ljust(w) for h, w in zip(header, widths))
    print(line)
    print("-" * len(line))
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))
    for n in notes:
        print(n)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
