"""Cases that call a compiled entry point again without end, run in a child
interpreter, so that a crash fails the test instead of ending the run."""
import subprocess
import sys

RUNNER = r"""
import sys
sys.setrecursionlimit(1_000_000)
for name, call in CASES.items():
    again = call
    try:
        call()
    except RecursionError:
        print(name, "RecursionError", flush=True)
"""


def cases_ending_in_recursion_error(setup):
    """`setup` is a script that defines CASES, name -> call, each call reaching the
    global `again()`, which calls it again.  Returns, in order, the names of the
    cases that ended in RecursionError."""
    out = subprocess.run([sys.executable, "-c", setup + RUNNER], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-1500:]
    return [line.rsplit(" ", 1)[0] for line in out.stdout.splitlines() if line.endswith(" RecursionError")]
