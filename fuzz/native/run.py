"""Builds the native fuzz targets (fuzz/native/*.cpp) with clang++-14 under
libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, runs each for RUNS
executions (10**6 unless set) from its seed corpus (fuzz/native/corpus/<target>/),
and prints per target the executions, the covered edges (libFuzzer's "cov:")
and the findings.  A finding (a crash, undefined behaviour, a leak, a timeout,
or a disagreement with the target's reference) is kept under
build/fuzz-native/findings/<target>/ and makes the run fail.

`make fuzz-native` calls it; `make fuzz-native FUZZ=<target>` runs one.

    python fuzz/native/run.py [--jobs N] [--build DIR] [target ...]

A finding is replayed with `build/fuzz-native/<target> <file>`.  The corpus each
target grows is kept under build/fuzz-native/corpus/<target>/ and read again by
the next run; the seeds in the tree are only read.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# Inputs longer than this are not tried; chunk files need more room.
MAX_LEN = {"column_chunk": 16384}
DEFAULT_MAX_LEN = 4096
# Seconds one input may take before it counts as a hang.
TIMEOUT = 25


def targets():
    return sorted(f[:-4] for f in os.listdir(HERE) if f.endswith(".cpp"))


def tool(name):
    """A build tool beside the interpreter (the project's environment), else on the PATH."""
    here = os.path.join(os.path.dirname(sys.executable), name)
    return here if os.access(here, os.X_OK) else shutil.which(name) or name


def build(folder, jobs):
    if not os.path.exists(os.path.join(folder, "build.ninja")):
        subprocess.run([tool("cmake"), "-S", HERE, "-B", folder, "-G", "Ninja",
                        "-DCMAKE_MAKE_PROGRAM=" + tool("ninja"), "-DCMAKE_CXX_COMPILER=clang++-14"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run([tool("ninja"), "-C", folder, "-j", str(jobs)], check=True)


def run_one(folder, name, runs):
    corpus = os.path.join(folder, "corpus", name)
    findings = os.path.join(folder, "findings", name)
    log_path = os.path.join(folder, "logs", name + ".log")
    shutil.rmtree(findings, ignore_errors=True)
    for d in (corpus, findings, os.path.dirname(log_path)):
        os.makedirs(d, exist_ok=True)
    cmd = [os.path.join(folder, name), corpus, os.path.join(HERE, "corpus", name),
           "-runs=%d" % runs, "-max_len=%d" % MAX_LEN.get(name, DEFAULT_MAX_LEN), "-timeout=%d" % TIMEOUT,
           "-rss_limit_mb=2048", "-print_final_stats=1", "-artifact_prefix=" + findings + "/"]
    started = time.monotonic()
    with open(log_path, "w") as log:
        code = subprocess.run(cmd, stdout=log, stderr=subprocess.STDOUT, cwd=folder).returncode
    seconds = time.monotonic() - started
    text = open(log_path, errors="replace").read()
    status = re.findall(r"^#(\d+)\s+\S+\s+cov: (\d+) ft: (\d+) corp: (\d+)", text, re.M)
    stats = dict(re.findall(r"^stat::(\w+):\s+(\d+)", text, re.M))
    found = sorted(os.listdir(findings))
    executions = int(stats.get("number_of_executed_units", status[-1][0] if status else 0))
    return {
        "name": name,
        "executions": executions,
        "edges": int(status[-1][1]) if status else 0,
        "features": int(status[-1][2]) if status else 0,
        "corpus": int(status[-1][3]) if status else 0,
        # libFuzzer's whole-second average is 0 for a run under a second.
        "per_second": int(stats.get("average_exec_per_sec", 0)) or round(executions / max(seconds, 1e-3)),
        "seconds": seconds,
        "findings": [os.path.join(findings, f) for f in found],
        "failed": code != 0 or bool(found),
        "log": log_path,
    }


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=1, help="targets built and run at once")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "fuzz-native"))
    parser.add_argument("names", nargs="*")
    args = parser.parse_args(argv)
    known = targets()
    unknown = [n for n in args.names if n not in known]
    if unknown:
        print("fuzz-native: no target %s; the targets are: %s" % (", ".join(unknown), ", ".join(known)))
        return 2
    runs = int(os.environ.get("RUNS") or 10**6)
    folder = os.path.abspath(args.build)
    build(folder, max(args.jobs, 1))
    chosen = args.names or known
    print("fuzz-native: %d target(s), %d executions each" % (len(chosen), runs), flush=True)
    with concurrent.futures.ThreadPoolExecutor(max(args.jobs, 1)) as pool:
        futures = [pool.submit(run_one, folder, name, runs) for name in chosen]
        results = []
        for f in futures:
            r = f.result()
            results.append(r)
            print("  %-16s %s in %.0f s" % (r["name"], "FINDING" if r["failed"] else "done", r["seconds"]), flush=True)
    print("\n%-16s %12s %7s %8s %7s %9s  %s" % ("target", "executions", "edges", "features", "corpus", "exec/s",
                                                "findings"))
    for r in results:
        what = ", ".join(r["findings"]) if r["findings"] else ("failed, see " + r["log"] if r["failed"] else "none")
        print("%-16s %12d %7d %8d %7d %9d  %s" % (r["name"], r["executions"], r["edges"], r["features"], r["corpus"],
                                                 r["per_second"], what))
    failed = [r["name"] for r in results if r["failed"]]
    if failed:
        print("fuzz-native: findings in " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
