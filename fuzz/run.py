"""Runs every fuzz target under fuzz/ (or those named) one after another and
fails when any fails.  `make fuzz` calls it; `make fuzz FUZZ=<target>` runs one;
`RUNS=<n>` sets the number of inputs of each."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main(names):
    targets = sorted(f[:-3] for f in os.listdir(HERE)
                     if f.endswith(".py") and not f.startswith("_") and f != "run.py")
    unknown = [n for n in names if n not in targets]
    if unknown:
        print("fuzz: no target %s; the targets are: %s" % (", ".join(unknown), ", ".join(targets)))
        return 2
    runs = os.environ.get("RUNS")
    failed = []
    for t in names or targets:
        cmd = [sys.executable, os.path.join(HERE, t + ".py")] + ([runs] if runs else [])
        if subprocess.run(cmd).returncode != 0:
            failed.append(t)
    if failed:
        print("fuzz: failed: " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
