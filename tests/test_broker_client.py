"""The terminal RPC client against a terminal on 127.0.0.1 (tests/terminal_peer.py)."""
import copy
import errno
import functools
import gc
import inspect
import os
import pickle
import queue
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

from orbisk.mod.tradeapi.sdk import broker_client, broker_session
from orbisk.mod.tradeapi.sdk.broker_client import NimboClient
from orbisk.mod.tradeapi.sdk.broker_session import NimboSession
from orbisk.mod.tradeapi.sdk.common.broker_enums import PacketType
from terminal_peer import AUTH_REQ_TYPE, PUSH, TerminalPeer, frame, json_frame
from together import ThreadsMade, wait_until

REFUSED = "认证失败，请确认客户端是否开启"


@pytest.fixture
def peer():
    p = TerminalPeer(replies={
        100: {"result": {"balance": 1000.5}},
        101: {"error": {"code": 12, "message": "无此账户"}},
    })
    yield p
    p.close()


@pytest.fixture
def client(peer):
    c = NimboClient(*peer.address)
    yield c
    c.close()


def test_module_surface():
    assert broker_client.NimboSession is NimboSession
    assert broker_client.queue is queue and broker_client.threading is threading
    assert broker_client.PacketType is PacketType
    assert str(inspect.signature(NimboClient)) == "(ip='127.0.0.1', port=9999)"
    assert str(inspect.signature(NimboClient._make_session)) == "(self, **kwargs)"
    assert str(inspect.signature(NimboClient.call_rpc_json)) == "(self, /, args)"
    methods = [n for n, v in vars(NimboClient).items() if callable(v)]
    assert methods == ["__init__", "_make_session", "_get_callback", "close", "__del__", "register_callback",
                       "call_rpc_json"]


def test_construction_authenticates_first(peer, client):
    conn = peer.connection()
    first = conn.next_request()
    assert first["ReqType"] == AUTH_REQ_TYPE and first["id"] == "6"
    assert first["params"] == {"ProgramName": "nimbo_sdk", "ProgramID": "nimbo_sdk_" + client.session._key}
    assert (client.ip, client.port) == peer.address
    assert isinstance(client.session, NimboSession) and client.logger is client.session.logger


def test_default_address_is_the_local_terminal():
    try:
        p = TerminalPeer(port=9999)
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            pytest.skip("port 9999 is taken on this machine")
        raise
    try:
        c = NimboClient()
        try:
            assert (c.ip, c.port) == ("127.0.0.1", 9999)
            assert p.connection().next_request()["ReqType"] == AUTH_REQ_TYPE
        finally:
            c.close()
    finally:
        p.close()


@pytest.mark.parametrize("req_type, expected", [
    (100, {"id": "7", "result": {"balance": 1000.5}}),
    (101, {"id": "7", "error": {"code": 12, "message": "无此账户"}}),
])
def test_call_rpc_json_returns_the_reply_as_it_came(client, req_type, expected):
    request = {"ReqType": req_type, "params": {"fund_token": "t"}}
    assert client.call_rpc_json(request) == expected
    assert request == {"ReqType": req_type, "params": {"fund_token": "t"}}


def test_make_session_passes_keywords_through(client, peer):
    table = {}
    s = client._make_session(packet_queue=table)
    try:
        assert s.packet_queue is table and s is not client.session
        assert peer.connection() and peer.connection().next_request()["ReqType"] == AUTH_REQ_TYPE
    finally:
        s.close()


@pytest.mark.parametrize("permission", [False, 0, ""])
def test_refused_authentication_closes_the_session(permission, monkeypatch):
    threads = ThreadsMade(monkeypatch, broker_session, broker_client)
    with TerminalPeer(permission=permission) as p:
        with pytest.raises(AssertionError) as info:
            NimboClient(*p.address)
        assert str(info.value) == REFUSED
        assert p.connection().closed.wait(5)
        # The session's reader ran and has ended by the time the error comes.
        [reader] = threads.made
        assert reader.ident is not None and not reader.is_alive()


def test_unreachable_terminal():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    with pytest.raises(ConnectionRefusedError):
        NimboClient("127.0.0.1", port)


class Recorder:
    def __init__(self):
        self.calls = queue.Queue()
        self.threads = set()

    def __call__(self, packet_type, data):
        self.threads.add(threading.current_thread())
        self.calls.put((packet_type, data))

    def next(self, timeout=5):
        return self.calls.get(timeout=timeout)


def test_pushes_reach_the_callback_on_its_own_thread(client, peer):
    conn = peer.connection()
    got = Recorder()
    assert client.register_callback(got) is None
    conn.push({"事件": "成交", "n": 1})
    conn.push([2])
    assert got.next() == (PacketType.Push, {"事件": "成交", "n": 1})
    assert got.next() == (PacketType.Push, [2])
    assert threading.current_thread() not in got.threads
    # Requests still work while pushes flow.
    assert client.call_rpc_json({"ReqType": 100})["result"] == {"balance": 1000.5}


def test_only_the_latest_registration_receives(client, peer):
    conn = peer.connection()
    first, second = Recorder(), Recorder()
    client.register_callback(first)
    client.register_callback(second)
    for i in range(3):
        conn.push(i)
    assert [second.next()[1] for _ in range(3)] == [0, 1, 2]
    assert first.calls.empty()


def test_undecodable_push_is_skipped(client, peer, caplog):
    conn = peer.connection()
    got = Recorder()
    client.register_callback(got)
    conn.send(frame(PUSH, b"\xff\xff") + json_frame(PUSH, "after"))
    assert got.next() == (PacketType.Push, "after")
    assert [r.getMessage() for r in caplog.records] == ["recv_packet_fail"]


def test_a_raising_callback_ends_its_thread(client, peer, monkeypatch):
    conn = peer.connection()
    reported = []
    monkeypatch.setattr(threading, "excepthook", reported.append)
    calls = []

    def boom(packet_type, data):
        calls.append(data)
        raise ValueError("callback failed")

    threads = ThreadsMade(monkeypatch, broker_client)
    client.register_callback(boom)
    [thread] = threads.made
    assert thread.is_alive()
    conn.push(1)
    thread.join(10)
    assert not thread.is_alive()
    assert [(type(r.exc_value), r.thread) for r in reported] == [(ValueError, thread)]
    # A later push reaches the callback's queue and stays there: no thread takes it.
    conn.push(2)
    pushes = client.session.packet_queue[PacketType.Push]
    wait_until(lambda: pushes.qsize() == 1)
    assert calls == [1]


def test_close_ends_every_thread_and_can_repeat(peer, monkeypatch):
    threads = ThreadsMade(monkeypatch, broker_session, broker_client)
    c = NimboClient(*peer.address)
    conn = peer.connection()
    got = Recorder()
    c.register_callback(got)
    c.register_callback(Recorder())
    conn.push("x")
    assert c.close() is None
    assert c.close() is None
    # The session's reader and both callback threads.
    assert len(threads.made) == 3 and not any(t.is_alive() for t in threads.made)
    assert conn.closed.wait(5)
    with pytest.raises(OSError):
        c.call_rpc_json({"ReqType": 100})


def test_close_of_a_client_without_session():
    c = NimboClient.__new__(NimboClient)
    assert c.close() is None
    c.__del__()


def test_lost_terminal_ends_callback_threads_and_fails_requests(client, peer, monkeypatch):
    conn = peer.connection()
    threads = ThreadsMade(monkeypatch, broker_client)
    client.register_callback(Recorder())
    client.register_callback(Recorder())
    assert len(threads.made) == 2 and all(t.is_alive() for t in threads.made)
    conn.hang_up()
    for t in threads.made:
        t.join(5)
        assert not t.is_alive()
    with pytest.raises(RuntimeError, match="服务端连接断开。"):
        client.call_rpc_json({"ReqType": 100})


def test_callback_loop_reads_the_session_afresh(client, peer):
    conn = peer.connection()
    q = queue.Queue()
    got = Recorder()
    loop = client._get_callback(got, q)
    q.put((4, {"packet_type": PacketType.Push, "data": b'"from the loop"'}))
    t = threading.Thread(target=loop)
    t.start()
    assert got.next() == (PacketType.Push, "from the loop")
    client.close()
    t.join(5)
    assert not t.is_alive()


@pytest.mark.parametrize("callbacks", [0, 1, 2])
def test_a_client_left_open_at_exit_ends_quietly(peer, tmp_path, callbacks):
    # The interpreter closes the session at exit; the client's finaliser, run
    # while the interpreter finalises, must not import or report anything.
    code = textwrap.dedent("""
        import sys
        from orbisk.mod.tradeapi.sdk.broker_client import NimboClient
        client = NimboClient("127.0.0.1", %d)
        for _ in range(%d):
            client.register_callback(lambda packet_type, data: None)
        print("connected")
    """ % (peer.port, callbacks))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, HOME=str(tmp_path)))
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "connected\n", "")
    assert peer.connection().closed.wait(5)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy] +
                         [functools.partial(pickle.dumps, protocol=p) for p in range(pickle.HIGHEST_PROTOCOL + 1)])
def test_a_live_client_is_not_copied(client, peer, copier):
    with pytest.raises(TypeError, match="cannot pickle 'NimboClient' object"):
        copier(client)
    gc.collect()
    assert client.call_rpc_json({"ReqType": 100})["result"] == {"balance": 1000.5}
