"""Stress of the bounded HTTP exchange (src/pybridge/http.cpp) through both of
its clients: the platform client (`APIClient`, a POST after a login) and the
futures gateway client (`GatewayClient.get_qs_info`, a GET).

Every run is one exchange with a loopback peer that follows a script: it stops
at a chosen step of the reply (before the status line, inside it, inside the
headers, after them, inside a body of known length, of no length, chunked or
gzip-encoded, or after all of it) or trickles the whole reply a byte at a time,
and the budget ends wherever that leaves the client.  Kinds of run:

  steps    budgets ending at each step of the exchange, in worker processes
  trickle  a reply body trickled a byte per pause until the budget ends
  exit     processes whose daemon threads are inside exchanges exit as the
           budgets end (the process must end cleanly, without a signal)

Every exchange must end in the reply or in the budget's error within the budget
and a margin; every process must exit with status 0.  `--load N` runs N busy
processes beside the runs.  Under `make sanitize` the same runs go through the
sanitized modules (the environment carries them to every process).

    python tools/stress_exchange.py [--runs 1000] [--jobs 4] [--load 2] [--kinds steps,trickle,exit]
"""
import argparse
import gzip
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from script_peer import ScriptPeer  # noqa: E402
# The time an exchange may take beyond its budget (a loaded machine, sanitizers).
MARGIN_S = 1.0
BODY = b"<r>" + b"<b qsname='x' qsid='1'/>" * 20 + b"</r>"


def reply_steps(kind):
    """The reply cut into the pieces a peer sends one after another."""
    if kind == "length":
        head = b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % len(BODY)
        return [head[:7], head[7:17], head[17:40], head[40:], BODY[:10], BODY[10:]]
    if kind == "close":
        head = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
        return [head[:20], head[20:], BODY[:10], BODY[10:]]
    if kind == "chunked":
        head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        chunk = b"%x\r\n%s\r\n" % (len(BODY), BODY)
        return [head, chunk[:5], chunk[5:], b"0\r\n\r\n"]
    packed = gzip.compress(BODY)
    head = b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(packed)
    return [head, packed[:12], packed[12:]]


KINDS = ("length", "close", "chunked", "gzip")


def scripted(pieces, stop, pause):
    """The peer's script: pieces[:stop], each after a pause; a whole reply ends there."""
    steps = []
    for piece in pieces[:stop]:
        steps += [None, piece]
    return steps, pause, stop == len(pieces)


def trickled(pieces):
    return [bytes([b]) for b in b"".join(pieces)]


class Clients:
    """Both clients, pointed at one peer; each call is one exchange with `budget`."""

    def __init__(self, url, home):
        from orbisk.mod.talvo import setting
        from orbisk.mod.talvo.utils.tlrpc import APIClient
        from orbisk.mod.tradeapi.sdk.futgate_client import GatewayClient
        setting.ROOT_PATH = home
        self.gateway = GatewayClient
        self.gateway.qs_info_url = url + "/list.xml"
        self.platform_cls = APIClient
        self.platform = APIClient(base_url=url + "/sdk/")
        self.platform.login("stress", "pw")

    def call(self, which, budget):
        if which == "gateway":
            self.gateway.exchange_budget = budget
            self.gateway._qs_info = {}
            return self.gateway.get_qs_info()
        self.platform_cls.exchange_budget = budget
        return self.platform.api_usage(_timeout_retry=0)


def expected_failure(e):
    import requests
    from orbisk.utils.exception import APIException
    if isinstance(e, (requests.exceptions.Timeout, APIException)):
        return "within" in str(e) or "budget" in str(e) or isinstance(e, APIException)
    # A reply that ended early (the peer's own end of a close-delimited body)
    # is a parse error of the caller, never of the exchange.
    return type(e).__name__ in ("ParseError", "UnpicklingError", "error", "UnicodeDecodeError")


def worker(kind, seed, runs):
    """Runs `runs` exchanges in this process; prints one JSON line of counts."""
    rng = random.Random(seed)
    counts = {"runs": 0, "replies": 0, "budget": 0, "other": 0, "overruns": 0, "worst_over_s": 0.0}
    current = {}
    peer = ScriptPeer(lambda path: current["script"])
    clients = Clients(peer.url, tempfile.mkdtemp(prefix="orbisk-stress-"))
    for _ in range(runs):
        pieces = reply_steps(rng.choice(KINDS))
        if kind == "trickle":
            pieces = trickled(pieces)
            budget = rng.choice([0.1, 0.2, 0.3])
            current["script"] = scripted(pieces, len(pieces), rng.choice([0.005, 0.02, 0.05]))
        else:
            budget = rng.choice([0.05, 0.1, 0.2, 0.3])
            # The budget ends before, inside or after each step.
            current["script"] = scripted(pieces, rng.randint(0, len(pieces)), rng.uniform(0, budget / 2))
        which = rng.choice(["gateway", "platform"])
        started = time.monotonic()
        try:
            clients.call(which, budget)
            counts["replies"] += 1
        except Exception as e:   # noqa: BLE001 - sorted below
            if expected_failure(e):
                counts["budget"] += 1
            else:
                counts["other"] += 1
                print("unexpected %s: %r" % (which, e), file=sys.stderr)
        took = time.monotonic() - started
        if took > budget + MARGIN_S:
            counts["overruns"] += 1
        counts["worst_over_s"] = max(counts["worst_over_s"], round(took - budget, 3))
        counts["runs"] += 1
    print(json.dumps(counts))


def exiting(seed):
    """A process whose daemon threads loop over exchanges; the main thread exits
    as the budgets end."""
    rng = random.Random(seed)
    budget = rng.choice([0.05, 0.1, 0.2])

    def script(path):
        pieces = trickled(reply_steps(rng.choice(KINDS)))
        return scripted(pieces, len(pieces), 0.002)

    peer = ScriptPeer(script)
    clients = Clients(peer.url, tempfile.mkdtemp(prefix="orbisk-stress-"))

    def loop(which):
        while True:
            try:
                clients.call(which, budget)
            except Exception:   # noqa: BLE001 - the process is about to end
                pass

    for i in range(4):
        threading.Thread(target=loop, args=(("gateway", "platform")[i % 2],), daemon=True).start()
    time.sleep(rng.uniform(0.5, 3) * budget)


def burner():
    while True:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=1000, help="exchanges (steps, trickle) or processes (exit) of each kind")
    parser.add_argument("--jobs", type=int, default=4, help="processes at a time")
    parser.add_argument("--load", type=int, default=0, help="busy processes beside the runs")
    parser.add_argument("--kinds", default="steps,trickle,exit")
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--exiting", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker[0], int(args.worker[1]), int(args.worker[2]))
        return 0
    if args.exiting is not None:
        exiting(args.exiting)
        return 0
    me = os.path.abspath(__file__)
    burners = [subprocess.Popen([sys.executable, "-c", "import sys; sys.path.insert(0, %r); "
                                 "import stress_exchange; stress_exchange.burner()" % os.path.dirname(me)])
               for _ in range(args.load)]
    failed = False
    try:
        for kind in args.kinds.split(","):
            started = time.monotonic()
            if kind in ("steps", "trickle"):
                per = max(1, args.runs // args.jobs)
                cmds = [[sys.executable, me, "--worker", kind, str(args.seed + i), str(per)] for i in range(args.jobs)]
            elif kind == "exit":
                cmds = [[sys.executable, me, "--exiting", str(args.seed + i)] for i in range(args.runs)]
            else:
                print("stress: no kind %s (steps, trickle, exit)" % kind)
                return 2
            totals, bad = {}, []
            for cmd, proc in run_all(cmds, args.jobs):
                if proc.returncode != 0 or "Fatal Python error" in proc.stderr or "terminate called" in proc.stderr:
                    bad.append((cmd[-1], proc.returncode, proc.stderr[-2000:]))
                    continue
                if kind != "exit":
                    counts = json.loads(proc.stdout.strip().splitlines()[-1])
                    for k, v in counts.items():
                        totals[k] = max(totals.get(k, 0), v) if k == "worst_over_s" else totals.get(k, 0) + v
                    if counts["other"] or counts["overruns"]:
                        bad.append((cmd[-2], 0, proc.stderr[-2000:]))
            took = time.monotonic() - started
            if kind == "exit":
                totals = {"processes": len(cmds), "clean exits": len(cmds) - len(bad)}
            print("stress %s: %s in %.0f s%s" % (kind, ", ".join("%s %s" % kv for kv in totals.items()), took,
                                                 "" if not bad else ": FAILED"))
            for seed, code, err in bad[:5]:
                print("  seed %s exit %s\n%s" % (seed, code, err))
            failed = failed or bool(bad)
    finally:
        for b in burners:
            b.kill()
            b.wait()
    return 1 if failed else 0


def run_all(cmds, jobs):
    """Runs the commands, `jobs` at a time; yields (cmd, completed process)."""
    pending = list(cmds)
    running = []
    while pending or running:
        while pending and len(running) < jobs:
            cmd = pending.pop(0)
            out = tempfile.TemporaryFile("w+")
            err = tempfile.TemporaryFile("w+")
            running.append((cmd, subprocess.Popen(cmd, stdout=out, stderr=err, text=True), out, err))
        cmd, proc, out, err = running.pop(0)
        try:
            proc.wait(timeout=600)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        out.seek(0)
        err.seek(0)
        yield cmd, subprocess.CompletedProcess(cmd, proc.returncode, out.read(), err.read())
        out.close()
        err.close()


if __name__ == "__main__":
    sys.exit(main())
