"""The bounded HTTP exchange that both web clients share (the platform client's
calls and the futures gateway client's lists): its budget ends the exchange at
whatever step the peer stopped, and the exchanges in flight stop cleanly when
the interpreter exits or a process forks."""
import gzip
import os
import subprocess
import sys
import time

import pytest
import requests

from gateway_peer import SiteService
from platform_peer import ACCOUNTS, Peer, Reply
from script_peer import ScriptPeer
from orbisk.mod.talvo import setting
from orbisk.mod.talvo.utils.tlrpc import APIClient
from orbisk.mod.tradeapi.sdk.futgate_client import GatewayClient
from orbisk.utils.exception import APIException

HERE = os.path.dirname(os.path.abspath(__file__))
SILENCE = [None] * 60                    # 6 s of nothing (pause 0.1 s), far beyond every budget
HEAD = b"HTTP/1.1 200 OK\r\n"
GZIPPED = gzip.compress(b"<brokers/>" * 50)

# Where the peer stops, and the budget: the raw reply up to that step, then silence.
STEPS = [
    ("nothing", [], 0.5),
    ("inside-the-status-line", [b"HTTP/1.1 20"], 0.5),
    ("after-the-status-line", [HEAD], 0.5),
    ("inside-a-header-name", [HEAD + b"Content-Le"], 0.5),
    # A header line cut by the watchdog reads as a whole one ("gzi"): the
    # budget's error, not a refusal of the encoding.
    ("inside-a-header-value", [HEAD + b"Content-Encoding: gzi"], 0.5),
    ("after-the-headers", [HEAD + b"Content-Length: 100\r\n\r\n"], 0.5),
    ("inside-a-body-of-known-length", [HEAD + b"Content-Length: 100\r\n\r\n<brokers>"], 0.5),
    ("inside-a-body-ended-by-closing", [HEAD + b"Connection: close\r\n\r\n<brokers>"], 0.5),
    ("inside-a-chunk", [HEAD + b"Transfer-Encoding: chunked\r\n\r\n64\r\n<brokers>"], 0.5),
    ("inside-a-gzip-body", [HEAD + b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(GZIPPED),
                            GZIPPED[:20]], 0.5),
    # The connection let the socket go (Connection: close): the watchdog still
    # shuts it, so a read begun late (at 0.7 s) does not outlast the budget by
    # its own wait (1 s more).
    ("a-late-byte-of-a-body-ended-by-closing",
     [HEAD + b"Connection: close\r\n\r\n<brokers>"] + [None] * 7 + [b" "], 1.0),
]


@pytest.fixture
def sites(monkeypatch):
    service = SiteService()
    monkeypatch.setattr(GatewayClient, "qs_info_url", service.list_url)
    monkeypatch.setattr(GatewayClient, "_qs_info", {})
    yield service
    service.close()


@pytest.fixture
def platform(tmp_path, monkeypatch, empty_token_cache):
    peer = Peer()
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path))
    client = APIClient(base_url=peer.url)
    client.login("alice", ACCOUNTS["alice"])
    client.api_usage()                   # the working token is kept: one exchange per call from here
    yield peer, client
    peer.close()


def gateway_call(sites, monkeypatch, reply, budget):
    monkeypatch.setattr(GatewayClient, "exchange_budget", budget)
    sites.broker_list = reply
    return GatewayClient.get_qs_info, requests.exceptions.Timeout


def platform_call(platform, monkeypatch, reply, budget):
    peer, client = platform
    monkeypatch.setattr(APIClient, "exchange_budget", budget)
    peer.routes["api_usage"] = lambda args, user: reply
    return client.api_usage, APIException


@pytest.mark.parametrize("client", ["gateway", "platform"])
@pytest.mark.parametrize("step, raw, budget", STEPS, ids=[s[0] for s in STEPS])
def test_the_budget_ends_the_exchange_at_each_step(request, monkeypatch, client, step, raw, budget):
    reply = Reply(raw=raw + SILENCE, pause=0.1)
    if client == "gateway":
        call, error = gateway_call(request.getfixturevalue("sites"), monkeypatch, reply, budget)
    else:
        call, error = platform_call(request.getfixturevalue("platform"), monkeypatch, reply, budget)
    started = time.monotonic()
    with pytest.raises(error, match=r"did not arrive within the exchange budget of %g seconds" % budget):
        call()
    assert time.monotonic() - started < budget + 0.4   # the peer is still silent


def test_a_whole_reply_within_the_budget_is_read(sites, platform, monkeypatch):
    body = b"<brokers><broker qsname='x' qsid='1'/></brokers>"
    call, _ = gateway_call(sites, monkeypatch, Reply(raw=[HEAD + b"Connection: close\r\n\r\n", body]), 5.0)
    assert call() == {"x": {"qsname": "x", "qsid": "1"}}
    peer, client = platform
    assert client.api_usage()["user"] == "alice"


# A child whose daemon threads sit in exchanges (one per client) when the
# interpreter exits.  Its own atexit handler, registered before the modules
# (so it runs after theirs), tells the parent and waits for its word.
EXITING_CHILD = r"""
import atexit, os, sys, threading
returned = []

def last_word():
    print("exiting", "returned" if returned else "still-inside", flush=True)
    sys.stdin.readline()

atexit.register(last_word)
from orbisk.mod.talvo import setting
from orbisk.mod.talvo.utils.tlrpc import APIClient
from orbisk.mod.tradeapi.sdk.futgate_client import GatewayClient
setting.ROOT_PATH = os.environ["CHILD_ROOT"]
GatewayClient.qs_info_url = os.environ["PEER"] + "/list.xml"
platform = APIClient(base_url=os.environ["PEER"] + "/sdk/")
platform.login("alice", "pw")

def run(call):
    try:
        call()
    finally:
        returned.append(call)

for call in (GatewayClient.get_qs_info, platform.api_usage):
    threading.Thread(target=run, args=(call,), daemon=True).start()
sys.stdin.readline()                  # the parent saw both requests
"""


def test_exchanges_in_flight_stop_when_the_interpreter_exits(tmp_path):
    peer = ScriptPeer(lambda path: ([HEAD + b"Content-Length: 100\r\n\r\n<br"], 0, False))
    child = subprocess.Popen([sys.executable, "-c", EXITING_CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, CHILD_ROOT=str(tmp_path), PEER=peer.url))
    try:
        asked = peer.wait(peer.asked, 2)
        assert asked == ["/list.xml", "/sdk/api/sdk_api_usage"]
        child.stdin.write("go\n")
        child.stdin.flush()
        # The modules' exit hook has run: both exchanges were shut and stopped
        # where they stood; neither went back to its caller, whose compiled
        # frames the interpreter would unwind without the GIL.
        assert child.stdout.readline().split() == ["exiting", "still-inside"]
        assert peer.wait(peer.ended, 2) == asked
        child.stdin.write("go\n")
        child.stdin.flush()
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
        peer.close()
    assert child.returncode == 0, err
    assert "Fatal Python error" not in err and "terminate" not in err


# A child forks while its thread waits for a reply; the forked process exits
# through the interpreter's exit (and so the modules' exit hook): the parent's
# exchange, whose socket the forked one shares, goes on.
FORKING_CHILD = r"""
import os, sys, threading
from orbisk.mod.tradeapi.sdk.futgate_client import GatewayClient
GatewayClient.qs_info_url = os.environ["LIST_URL"]
GatewayClient.exchange_budget = 60.0
answer = []
thread = threading.Thread(target=lambda: answer.append(GatewayClient.get_qs_info()))
thread.start()
sys.stdin.readline()                  # the parent saw the request
pid = os.fork()
if pid == 0:
    sys.exit(0)
_, status = os.waitpid(pid, 0)
print("forked", status, flush=True)
thread.join(60)
print("answer", sorted(answer[0]) if answer else None, flush=True)
"""


def test_a_forked_process_leaves_the_parents_exchanges_alone(sites):
    body = b"<brokers><broker qsname='x' qsid='1'/></brokers>"
    sites.broker_list = Reply(raw=[HEAD + b"Content-Length: %d\r\n\r\n" % len(body)] + [None] * 20 + [body],
                              pause=0.1)
    child = subprocess.Popen([sys.executable, "-c", FORKING_CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ, LIST_URL=sites.list_url))
    try:
        deadline = time.monotonic() + 60
        while not sites.log and time.monotonic() < deadline:
            time.sleep(0.01)
        child.stdin.write("go\n")
        child.stdin.flush()
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert out.splitlines() == ["forked 0", "answer ['x']"]
