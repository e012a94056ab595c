"""What every fuzz target shares: a seed corpus written to a folder, a child
interpreter running atheris over it (fixed seed, a run count, a time limit per
input and a memory limit), and one summary line.

With ORBISK_FUZZ_TREE naming a tree of modules built with
-fsanitize=address,undefined,fuzzer-no-link (`make fuzz` builds one), the child
imports those modules and runs with atheris' AddressSanitizer runtime (libFuzzer
linked in) preloaded: the fuzzer is guided by the edges of the compiled code as
well as of the instrumented Python, and a read past a buffer ends the run.

A target module defines `seeds()` (a list of bytes) and `one_input(data)` and
calls `main(__file__, seeds, one_input)`.  `one_input` raises only on a real
fault; every clear rejection the parser is meant to give is caught there.  A
target that writes files puts them under `work_dir()`, removed after the run.

    python fuzz/<target>.py [runs]
"""
import os
import re
import subprocess
import sys
import tempfile
import time

RUNS = 1_000_000
SEED = 20240611
TIMEOUT_S = 10
RSS_LIMIT_MB = 2048
MAX_LEN = 4096


def work_dir():
    """A folder of the run for the files a target writes (removed with the run's
    corpus); a fresh temporary folder when the target runs on its own."""
    folder = os.environ.get("ORBISK_FUZZ_WORK")
    if not folder:
        folder = tempfile.mkdtemp(prefix="orbisk-fuzz-")
    os.makedirs(folder, exist_ok=True)
    return folder


# What a reader may raise as a clear refusal of a damaged file, beside an answer.
CLEAR = (ValueError, KeyError, TypeError, OverflowError, RecursionError, AttributeError)


def outcome(read, *args):
    """(repr of the answer, None), or (None, the clear refusal) for comparing a
    reader with its plain rendering."""
    try:
        return repr(read(*args)), None
    except CLEAR as e:
        return None, e


def _child(runs, folder, one_input, instrument):
    import atheris

    if instrument:
        with atheris.instrument_imports():
            for name in instrument:
                __import__(name)
    # Inputs that fail are kept beside the build, never in the checkout.
    artifacts = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "fuzz")
    os.makedirs(artifacts, exist_ok=True)
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    atheris.Setup([sys.argv[0], "-seed=%d" % SEED, "-runs=%d" % runs, "-timeout=%d" % TIMEOUT_S,
                   "-rss_limit_mb=%d" % RSS_LIMIT_MB, "-max_len=%d" % MAX_LEN,
                   "-artifact_prefix=%s-" % os.path.join(artifacts, name), folder],
                  atheris.instrument_func(one_input))
    atheris.Fuzz()


def main(path, seeds, one_input, instrument=(), argv=None):
    """Runs the target at `path`: as the parent it writes the corpus and starts
    the child; as the child (--child) it fuzzes.  Returns the exit status."""
    argv = sys.argv[1:] if argv is None else argv
    name = os.path.splitext(os.path.basename(path))[0]
    if argv and argv[0] == "--child":
        _child(int(argv[1]), argv[2], one_input, instrument)
        return 0
    runs = int(argv[0]) if argv else RUNS
    try:
        import atheris  # noqa: F401
    except ImportError:
        print("fuzz %s: atheris is not installed (pip install -r requirements-dev.txt)" % name)
        return 0
    with tempfile.TemporaryDirectory() as run:
        folder = os.path.join(run, "corpus")
        os.mkdir(folder)
        for i, s in enumerate(seeds()):
            with open(os.path.join(folder, "seed%d" % i), "wb") as f:
                f.write(s)
        started = time.monotonic()
        proc = subprocess.run([sys.executable, os.path.abspath(path), "--child", str(runs), folder],
                              capture_output=True, text=True,
                              env=child_environment(ORBISK_FUZZ_WORK=os.path.join(run, "work")))
        took = time.monotonic() - started
    done = re.search(r"Done (\d+) runs", proc.stderr)
    if proc.returncode != 0 or not done:
        print("fuzz %s: FAILED (exit %d)" % (name, proc.returncode))
        sys.stderr.write(proc.stderr[-4000:])
        return 1
    cov = re.findall(r"cov: (\d+)", proc.stderr)
    # Without the instrumented tree edges are counted only in instrumented
    # Python; a target whose work is all in the compiled modules reports none.
    where = "compiled code and Python" if os.environ.get("ORBISK_FUZZ_TREE") else "Python only"
    print("fuzz %s: %s inputs in %.0f s (%.0f/s), seed %d, no crash, no hang; coverage %s"
          % (name, done.group(1), took, int(done.group(1)) / max(took, 1e-9), SEED,
             "%s edges (%s)" % (cov[-1], where) if cov else "not measured (compiled code only)"))
    return 0


def child_environment(**more):
    """The fuzzing child's environment: with ORBISK_FUZZ_TREE, its modules first
    and atheris' sanitizer runtime (with libFuzzer, whose coverage callbacks the
    modules' instrumentation calls) preloaded."""
    env = dict(os.environ, **more)
    tree = env.get("ORBISK_FUZZ_TREE")
    if not tree:
        return env
    import atheris
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.abspath(tree), env.get("PYTHONPATH")) if p)
    env["LD_PRELOAD"] = os.path.join(atheris.path(), "asan_with_fuzzer.so")
    # The interpreter keeps much of what it made until it ends: no leak report;
    # a huge allocation a target provokes is the MemoryError it would be; locals
    # stay on the thread's stack, where the kit's C-stack check looks for them.
    env["ASAN_OPTIONS"] = "detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:detect_stack_use_after_return=0"
    # Every Python object from malloc: a compiled read past a small bytes object
    # meets a red zone instead of the next object of the same pool.
    env["PYTHONMALLOC"] = "malloc"
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    return env
