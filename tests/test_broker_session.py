"""The broker-terminal session against a terminal on 127.0.0.1 (tests/terminal_peer.py)."""
import collections
import copy
import enum
import fcntl
import functools
import gc
import inspect
import json
import logging
import os
import pickle
import queue
import random
import socket
import string
import struct
import sys
import termios
import threading
import time
import weakref

import pytest

from orbisk.mod.tradeapi.sdk import broker_session
from orbisk.mod.tradeapi.sdk.broker_session import NimboSession
from orbisk.mod.tradeapi.sdk.common import broker_enums
from orbisk.mod.tradeapi.sdk.common.broker_enums import PacketType
from orbisk.mod.tradeapi.sdk.utils import NameDict
from terminal_peer import AUTH_REQ_TYPE, HEADER, PUSH, REQUEST, RESPONSE, TerminalPeer, frame, json_frame
from together import ThreadsMade, wait_until

LOST = "服务端连接断开。"
REFUSED = "认证失败，请确认客户端是否开启"


def drained(q):
    items = []
    while True:
        try:
            items.append(q.get_nowait())
        except queue.Empty:
            return items


@pytest.fixture
def peer():
    p = TerminalPeer()
    yield p
    p.close()


@pytest.fixture
def open_session(peer):
    """Makes sessions to the peer; returns (session, the peer's end of it)."""
    made = []

    def make(**kwargs):
        s = NimboSession(*peer.address, **kwargs)
        made.append(s)
        return s, peer.connection()

    yield make
    for s in made:
        s.close()


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="orbisk.system_log")
    return caplog


def events(caplog, name):
    return [r for r in caplog.records if r.getMessage() == name]


# ---------------------------------------------------------------------------
# Packet kinds and the session's fields

def test_packet_type_is_a_plain_enumeration():
    assert [(m.name, m.value) for m in PacketType] == [("Request", 1), ("Response", 2), ("Push", 4)]
    assert issubclass(PacketType, enum.Enum) and not issubclass(PacketType, int)
    assert PacketType.Request != 1 and PacketType(4) is PacketType.Push
    assert [n for n in vars(broker_enums) if not n.startswith("_")] == ["PacketType"]
    assert broker_session.PacketType is PacketType
    assert broker_session.queue is queue and broker_session.threading is threading


def test_call_shapes():
    assert str(inspect.signature(NimboSession)) == "(ip, port, begin=b'\\xaa', packet_queue=None)"
    assert str(inspect.signature(NimboSession.recv_packet)) == "(self, /, packet_type=None, queue=None)"
    assert str(inspect.signature(NimboSession.send_packet)) == "(self, /, packet_type, data)"
    assert str(inspect.signature(broker_session._decode_frames)) == "(chunks, begin=None, max_body_bytes=None)"
    # None stands for the default marker and the class's cap.
    wire = frame(2, b"{}")
    assert broker_session._decode_frames([wire], None, None) == broker_session._decode_frames([wire])


def test_fields_after_construction(open_session):
    table = {}
    s, conn = open_session(packet_queue=table)
    assert (s.ip, s.port, s.begin, s._id_counter) == ("127.0.0.1", conn.sock.getsockname()[1], b"\xaa", 5)
    assert isinstance(s._socket, socket.socket)
    assert s._socket.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) == 1
    assert s._socket.gettimeout() is None
    assert s._closed is False
    assert s.packet_queue is table
    assert s.logger is logging.getLogger("orbisk.system_log")
    assert isinstance(s._recv_d, threading.Thread) and not s._recv_d.daemon and s._recv_d.is_alive()
    assert len(s._key) == 8
    # Fields are plain attributes: readable and assignable by name.
    s._id_counter = 41
    assert s._get_context_id() == "42"
    assert NimboSession.max_body_bytes == 64 << 20


def test_a_session_without_table_gets_its_own(open_session):
    a, _ = open_session()
    b, _ = open_session()
    assert a.packet_queue == {} and a.packet_queue is not b.packet_queue


# ---------------------------------------------------------------------------
# Sending

BODIES = [
    ({"a": "中"}, b'{"a":"\\u4e2d"}'),
    ({"ReqType": 1, "params": {"x": [1, 2.5, None, True]}}, b'{"ReqType":1,"params":{"x":[1,2.5,null,true]}}'),
    ({"s": "😀"}, b'{"s":"\\ud83d\\ude00"}'),
    ({}, b"{}"),
]


@pytest.mark.parametrize("data, body", BODIES)
def test_send_packet_writes_one_frame(open_session, data, body):
    s, conn = open_session()
    s.send_packet(PacketType.Request, data)
    conn.next_request()
    wire = conn.raw[-1]
    assert wire == struct.pack("<4sII", b"\xaa", 1, len(body)) + body + b"\0"
    assert body == json.dumps(data, separators=(",", ":")).encode("gbk")
    assert s._encode_json_data(data) == body


def test_request_frame_of_one_chinese_character_is_27_bytes(open_session):
    s, conn = open_session()
    s.send_packet(PacketType.Request, {"a": "中"})
    conn.next_request()
    assert conn.raw[-1] == bytes.fromhex("aa000000" "01000000" "0e000000") + b'{"a":"\\u4e2d"}' + b"\0"
    assert len(conn.raw[-1]) == 27


@pytest.mark.parametrize("begin, wire_begin", [(b"\xab", b"\xab\0\0\0"), (b"XY", b"XY\0\0"),
                                               (b"ABCDEF", b"ABCD")])
def test_begin_marker_on_the_wire(peer, begin, wire_begin):
    s = NimboSession(*peer.address, begin=begin)
    try:
        conn = peer.connection()
        s.send_packet(PacketType.Push, [1])
        conn.next_request()
        assert conn.raw[-1][:4] == wire_begin
        # The session reads frames carrying its own marker.
        conn.send(frame(RESPONSE, b"[2]", begin=wire_begin))
        assert s.recv_packet() == (PacketType.Response, [2])
    finally:
        s.close()


def test_send_errors_reach_the_caller(open_session):
    s, _ = open_session()
    with pytest.raises(TypeError):
        s.send_packet(PacketType.Request, {"x": object()})
    s.close()
    with pytest.raises(OSError):
        s.send_packet(PacketType.Request, {"x": 1})


# ---------------------------------------------------------------------------
# Receiving

RECEIVED = [
    # (what the terminal writes, what recv_packet returns)
    (json_frame(RESPONSE, {"a": "中文"}), (PacketType.Response, {"a": "中文"})),
    (bytes.fromhex("aa010203" "02000000" "02000000") + b"{}\0", (PacketType.Response, {})),
    (bytes.fromhex("ab000000" "02000000" "05000000") + json_frame(PUSH, [1]), (PacketType.Push, [1])),
    (frame(RESPONSE, b""), (PacketType.Response, b"")),
    (frame(REQUEST, b'{"k":1}\0\0\0'), (PacketType.Request, {"k": 1})),
    (frame(3, b'{"odd":1}') + json_frame(RESPONSE, 5), (PacketType.Response, 5)),
]


@pytest.mark.parametrize("wire, expected", RECEIVED)
def test_frames_become_packets(open_session, wire, expected):
    s, conn = open_session()
    conn.send(wire)
    assert s.recv_packet() == expected


def queued_bytes(sock, request):
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), request, b"\0" * 4))[0]


def test_a_frame_in_pieces_is_one_packet(open_session):
    s, conn = open_session()
    wire = json_frame(PUSH, {"n": 1, "t": "分片"}) + json_frame(RESPONSE, {"n": 2})
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for cut in (1, 4, 11, 12, 13, 20, len(wire) - 15, len(wire) - 1):
        conn.send(wire[:cut])
        # The first piece has arrived (the session's end acknowledged every
        # byte) and the reader has taken it all, before the rest is sent.
        wait_until(lambda: queued_bytes(conn.sock, termios.TIOCOUTQ) == 0
                   and queued_bytes(s._socket, termios.FIONREAD) == 0)
        conn.send(wire[cut:])
        assert s.recv_packet() == (PacketType.Push, {"n": 1, "t": "分片"})
        assert s.recv_packet() == (PacketType.Response, {"n": 2})


def test_packets_keep_their_order_and_shape(open_session):
    s, conn = open_session()
    conn.send(b"".join(json_frame(RESPONSE, {"i": i}) for i in range(500)))
    wait_until(lambda: s._queue.qsize() == 500)
    code, packet = s._queue.get()
    assert code == 2 and type(packet) is NameDict
    assert dict(packet) == {"packet_type": PacketType.Response, "data": b'{"i": 0}'}
    assert [s.recv_packet()[1]["i"] for _ in range(499)] == list(range(1, 500))


def test_unknown_packet_type_is_dropped_with_an_error_event(open_session, records):
    s, conn = open_session()
    conn.send(frame(3, b'{"x":1}') + frame(0, b"") + json_frame(PUSH, "next"))
    assert s.recv_packet() == (PacketType.Push, "next")
    bad = [r for r in records.records if r.levelno == logging.ERROR]
    assert [(r.type, r.length) for r in bad] == [(3, 7), (0, 0)]
    assert s._recv_d.is_alive()


def test_routing_by_packet_table(open_session):
    s, conn = open_session()
    # A push with no push queue goes to the default queue; a wait for a
    # response drops it.
    conn.send(json_frame(PUSH, "p0") + json_frame(RESPONSE, "r0"))
    assert s.recv_packet(PacketType.Response) == (PacketType.Response, "r0")
    first, second = queue.Queue(), queue.Queue()
    s.update_packet_queue({PacketType.Push: first})
    s.update_packet_queue({PacketType.Push: second})
    conn.send(json_frame(PUSH, "p1") + json_frame(RESPONSE, "r1") + json_frame(PUSH, "p2"))
    assert s.recv_packet() == (PacketType.Response, "r1")
    wait_until(lambda: second.qsize() == 2)
    assert first.empty()
    assert [s.recv_packet(queue=second)[1] for _ in range(2)] == ["p1", "p2"]


def test_caller_queue_sees_every_type_in_arrival_order(open_session):
    mixed = queue.Queue()
    s, conn = open_session(packet_queue={PacketType.Push: mixed, PacketType.Response: mixed})
    conn.send(json_frame(RESPONSE, 1) + json_frame(PUSH, 2) + json_frame(RESPONSE, 3))
    got = [s.recv_packet(queue=mixed) for _ in range(3)]
    assert got == [(PacketType.Response, 1), (PacketType.Push, 2), (PacketType.Response, 3)]


class PutOnly:
    """A queue the caller made: the session only puts into it."""

    def __init__(self):
        self.items = []

    def put(self, item):
        self.items.append(item)


def test_any_object_with_put_serves_as_caller_queue(open_session):
    sink = PutOnly()
    s, conn = open_session(packet_queue={PacketType.Push: sink})
    conn.send(json_frame(PUSH, {"a": 1}))
    wait_until(lambda: sink.items)
    assert sink.items[0][0] == 4 and sink.items[0][1].data == b'{"a": 1}'


@pytest.mark.parametrize("body, error", [(b"\xff\xfe\x80", UnicodeDecodeError), (b"{'a': 1}", json.JSONDecodeError)])
def test_undecodable_body_fails_once_and_the_next_packet_is_fine(open_session, records, body, error):
    s, conn = open_session()
    conn.send(frame(RESPONSE, body) + json_frame(RESPONSE, {"ok": True}))
    with pytest.raises(error) as info:
        s.recv_packet()
    fails = events(records, "recv_packet_fail")
    assert len(fails) == 1 and fails[0].levelno == logging.ERROR and fails[0].reason == str(info.value)
    assert s.recv_packet() == (PacketType.Response, {"ok": True})


BARE = NimboSession.__new__(NimboSession)


@pytest.mark.parametrize("body, value", [
    (b"", b""), (b'{"a": 1}', {"a": 1}), ('"中"'.encode("gbk"), "中"), (b" [1, 2.5, null]\t\n", [1, 2.5, None]),
    ('{"名称": "平安银行", "n": -0.0}'.encode("gbk"), {"名称": "平安银行", "n": -0.0}),
])
def test_body_decoding_matches_gbk_and_json(body, value):
    assert BARE._decode_json_data(body) == value
    if body:
        assert value == json.loads(body.decode("gbk"))


@pytest.mark.parametrize("body", [b"[1] x", b"", b" ", b"\xef\xbb\xbf{}", b"{", b"[" * 100000, b"\x81"])
def test_body_decoding_errors_are_those_of_gbk_and_json(body):
    if not body:
        assert BARE._decode_json_data(body) == body
        return
    try:
        expected = json.loads(body.decode("gbk"))
    except Exception as e:
        expected = e
    try:
        got = BARE._decode_json_data(body)
    except Exception as e:
        got = e
    assert type(got) is type(expected) and str(got) == str(expected)


def random_document(rnd, depth=0):
    kinds = ["int", "float", "text", "bool", "null", "special"] + (["list", "dict"] if depth < 4 else [])
    kind = rnd.choice(kinds)
    if kind == "int":
        return rnd.choice([0, -0, 7, -12, 2 ** 70, -(2 ** 64)]) * rnd.choice([1, 1, 1000])
    if kind == "float":
        return rnd.choice([0.0, -0.0, 1.5, -2.25e-7, 1e300, 3.141592653589793, rnd.uniform(-1e6, 1e6)])
    if kind == "text":
        return "".join(rnd.choice(["a", "中", "文", "资金", "\"", "\\", "/", "\n", "\t", "\x01", "é", "😀", "\ud800",
                                   "￥", "\u661e", " "]) for _ in range(rnd.randint(0, 6)))
    if kind == "bool":
        return rnd.random() < 0.5
    if kind == "null":
        return None
    if kind == "special":
        return rnd.choice([float("inf"), float("-inf")])
    if kind == "list":
        return [random_document(rnd, depth + 1) for _ in range(rnd.randint(0, 4))]
    return {random_document(rnd, 9) if rnd.random() < 0.2 else "k%d" % i: random_document(rnd, depth + 1)
            for i in range(rnd.randint(0, 4))}


def gbk_text(doc, rnd):
    separators = rnd.choice([(",", ":"), (", ", ": ")])
    try:
        body = json.dumps(doc, ensure_ascii=rnd.random() < 0.3, separators=separators).encode("gbk")
    except UnicodeEncodeError:  # characters GBK lacks travel escaped
        body = json.dumps(doc, separators=separators).encode("gbk")
    return rnd.choice([b"", b" ", b"\n\t "]) + body + rnd.choice([b"", b" ", b"\r\n"])


def same(a, b):
    """Equal values of the same types all the way down (NaN equal to NaN, -0.0 apart from 0.0)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return repr(a) == repr(b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def outcome(fn, body):
    try:
        return "ok", fn(body)
    except Exception as e:
        return type(e), str(e)


MUTATIONS = b'"\\{}[],:0e.-+ u\x80\xd6\xd0\x95\xff'


def test_body_decoding_agrees_with_json_on_random_and_mutated_texts():
    rnd = random.Random(77)
    reference = lambda b: json.loads(b.decode("gbk"))  # noqa: E731
    for _ in range(3000):
        body = gbk_text(random_document(rnd), rnd)
        if rnd.random() < 0.4:
            data = bytearray(body)
            for _ in range(rnd.randint(1, 3)):
                i = rnd.randrange(len(data) + 1)
                data[i:i + rnd.randint(0, 2)] = bytes(rnd.choice(MUTATIONS) for _ in range(rnd.randint(0, 2)))
            body = bytes(data)
        if not body:
            continue  # an empty body is itself, by definition
        ours, theirs = outcome(BARE._decode_json_data, body), outcome(reference, body)
        if ours[0] == "ok" and theirs[0] == "ok":
            assert same(ours[1], theirs[1]), body
        else:
            assert ours == theirs, body


def test_body_encoding():
    assert BARE._encode_json_data({"b": 1, "a": "é"}) == b'{"b":1,"a":"\\u00e9"}'
    assert BARE._encode_json_data([float("nan"), 1e300, "\x00"]) == b'[NaN,1e+300,"\\u0000"]'
    with pytest.raises(TypeError):
        BARE._encode_json_data({"x": {1, 2}})


# ---------------------------------------------------------------------------
# A lost connection

def waiting_on(s):
    """How many receivers of `s` wait on each of its queues (by the queue's id)."""
    return {id(q): n for q, n in list(s._waiting.values())}


@pytest.mark.parametrize("last_words", [
    b"",                                                   # between frames
    json_frame(PUSH, 1)[:5],                               # mid-header
    HEADER.pack(b"\xaa", 2, 100) + b'{"partial":',         # mid-body
])
def test_hang_up_gives_one_disconnection_item(open_session, last_words):
    s, conn = open_session()
    conn.send(json_frame(RESPONSE, "before") + last_words)
    wait_until(lambda: s._queue.qsize() >= 1)
    conn.hang_up()
    s._recv_d.join(5)
    assert not s._recv_d.is_alive()
    assert s.recv_packet() == (PacketType.Response, "before")
    assert drained(s._queue) == [(-1, LOST)]
    # Once the session is gone, a receiver that would wait learns it at once.
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^服务端连接断开。$"):
        s.recv_packet()
    assert time.monotonic() - started < 1


def test_waiters_on_every_session_queue_are_woken_when_the_terminal_hangs_up(open_session):
    push = queue.Queue()
    s, conn = open_session(packet_queue={PacketType.Push: push})
    outcomes = []

    def wait(**kw):
        try:
            s.recv_packet(**kw)
        except RuntimeError as e:
            outcomes.append(str(e))

    waiters = [threading.Thread(target=wait), threading.Thread(target=wait, kwargs={"queue": push})]
    for w in waiters:
        w.start()
    wait_until(lambda: waiting_on(s) == {id(s._queue): 1, id(push): 1})
    conn.hang_up()
    for w in waiters:
        w.join(5)
    assert outcomes == [LOST, LOST]
    # The push queue is left as it was: no item of the session's in it.
    assert push.empty()


def test_a_foreign_queue_is_not_the_sessions_business(open_session):
    s, conn = open_session()
    conn.hang_up()
    s._recv_d.join(5)
    mine = queue.Queue()
    mine.put((2, NameDict(packet_type=PacketType.Response, data=b"1")))
    assert s.recv_packet(queue=mine) == (PacketType.Response, 1)


def test_oversized_length_ends_the_session(open_session, records, monkeypatch):
    s, conn = open_session()
    conn.send(HEADER.pack(b"\xaa", 2, 0xFFFFFFFF) + b"{}")
    s._recv_d.join(5)
    assert not s._recv_d.is_alive()
    assert drained(s._queue) == [(-1, LOST)]
    bad = [r for r in records.records if r.levelno == logging.ERROR]
    assert len(bad) == 1 and bad[0].length == 0xFFFFFFFF
    # The terminal sees the connection end too.
    assert conn.closed.wait(5)


def test_body_limit_is_a_class_setting(peer, monkeypatch):
    monkeypatch.setattr(NimboSession, "max_body_bytes", 10)
    s = NimboSession(*peer.address)
    try:
        conn = peer.connection()
        conn.send(frame(RESPONSE, b"[1,2,3,4,5]"[:10]) + frame(RESPONSE, b"[1,2,3,4,5]"))
        s._recv_d.join(5)
        assert drained(s._queue)[-1] == (-1, LOST)
    finally:
        s.close()


# ---------------------------------------------------------------------------
# Closing

def descriptors_on(inodes):
    """The descriptors of this process open on the sockets `inodes`."""
    links = {"socket:[%d]" % i for i in inodes}
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd) in links:
                found.append(int(fd))
        except OSError:
            pass
    return found


def reader_descriptor(s):
    """The reader's duplicate of the session's socket descriptor (None before it exists)."""
    mine = s._socket.fileno()
    return next((fd for fd in descriptors_on([os.fstat(mine).st_ino]) if fd != mine), None)


def blocked_reading(thread, fd):
    """True while `thread` sleeps in a system call on the descriptor `fd`."""
    with open("/proc/self/task/%d/syscall" % thread.native_id) as f:
        fields = f.read().split()
    return len(fields) > 1 and fields[0] not in ("running", "-1") and int(fields[1], 16) == fd


def test_close_ends_a_blocked_reader_at_once(open_session):
    s, conn = open_session()
    wait_until(lambda: reader_descriptor(s) is not None)
    fd = reader_descriptor(s)
    wait_until(lambda: blocked_reading(s._recv_d, fd))
    started = time.monotonic()
    s.close()
    assert s._closed is True
    s._recv_d.join(5)
    assert not s._recv_d.is_alive() and time.monotonic() - started < 1
    assert s._socket.fileno() == -1
    assert conn.closed.wait(5)
    s.close()
    s.__del__()
    # A closed session has nothing more to give.
    with pytest.raises(RuntimeError, match=LOST):
        s.recv_packet()


@pytest.mark.skipif(not hasattr(threading, "_shutdown_locks_lock"), reason="no such lock in this threading")
@pytest.mark.parametrize("finished", [False, True])
def test_close_inside_the_threading_lock_upkeep_does_not_wait_for_ever(open_session, finished):
    # A collection inside threading's upkeep of its shutdown locks can run a
    # finaliser that closes a session; joining the reader there waits for ever.
    s, conn = open_session()
    if finished:
        conn.hang_up()
        s._recv_d.join(5)
    done = []

    def upkeep_then_close():
        with threading._shutdown_locks_lock:
            s.close()
        done.append(True)

    worker = threading.Thread(target=upkeep_then_close, daemon=True)
    worker.start()
    worker.join(10)
    assert done == [True]
    s._recv_d.join(5)
    assert not s._recv_d.is_alive()


def test_closing_wakes_a_waiting_receiver(open_session):
    s, _ = open_session()
    outcome = []
    t = threading.Thread(target=lambda: outcome.append(pytest.raises(RuntimeError, s.recv_packet)))
    t.start()
    wait_until(lambda: waiting_on(s) == {id(s._queue): 1})
    s.close()
    t.join(5)
    assert not t.is_alive() and len(outcome) == 1


def test_connect_failure_leaves_no_thread_and_a_quiet_finaliser(monkeypatch):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    threads = ThreadsMade(monkeypatch, broker_session)
    with pytest.raises(ConnectionRefusedError):
        NimboSession("127.0.0.1", port)
    gc.collect()
    assert threads.made == []
    assert unraisable == []


def test_an_unclosed_session_does_not_hold_the_interpreter_at_exit(peer, run_fresh, tmp_path):
    # The terminal keeps the connection open: only the exit hook can end the reader.
    started = time.monotonic()
    out = run_fresh("""
        import json
        from orbisk.mod.tradeapi.sdk.broker_session import NimboSession
        s = NimboSession("127.0.0.1", %d)
        keep = [s]
        print(json.dumps(s._recv_d.is_alive()))
    """ % peer.port, tmp_path)
    assert out is True
    assert time.monotonic() - started < 60
    assert peer.connection().closed.wait(5)


class HeldDelivery:
    """A push queue whose `put` waits until released: while it waits, the
    reader is delivering, and so holds its session."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()

    def put(self, item):
        self.entered.set()
        self.release.wait(30)


class CollectedBeforeConnecting(NimboSession):
    """Its object goes on to an older generation of the collector before its
    socket is made: in a collection of both, the younger socket's own finaliser
    (which closes the descriptor) comes first."""

    def connect(self):
        gc.collect(0)
        return NimboSession.connect(self)


@pytest.mark.parametrize("how", ["unreferenced", "while its reader delivers", "in a reference cycle",
                                 "in a reference cycle, its socket younger"])
def test_dropped_sessions_are_finalised(peer, how):
    # Nothing but the caller holds a session: dropped without close, each one's
    # finaliser closes it, its reader ends and both descriptors (the socket and
    # the reader's duplicate) go.
    younger = how == "in a reference cycle, its socket younger"
    if younger:
        gc.disable()                    # no collection but the ones this test makes
    try:
        sinks = [HeldDelivery() for _ in range(40)]
        cls = CollectedBeforeConnecting if younger else NimboSession
        sessions = [cls(*peer.address, packet_queue={PacketType.Push: q}) for q in sinks]
        conns = [peer.connection() for _ in sessions]
        readers = [s._recv_d for s in sessions]
        refs = [weakref.ref(s) for s in sessions]
        inodes = [os.fstat(s._socket.fileno()).st_ino for s in sessions]
        wait_until(lambda: len(descriptors_on(inodes)) == 80)
        assert all(r.is_alive() for r in readers)
        if how.startswith("in a reference cycle"):
            for session in sessions:
                session.me = session
            del session
        if how == "while its reader delivers":
            for conn in conns:
                conn.push({"n": 1})
            assert all(q.entered.wait(10) for q in sinks)
        # Dropped and collected on a thread of its own, so that a finaliser
        # that waits for ever fails the test instead of holding it.
        dropping = threading.Thread(target=lambda: (sessions.clear(), gc.collect()), daemon=True)
        dropping.start()
        dropping.join(30)
        assert not dropping.is_alive()
    finally:
        gc.enable()
    del sessions
    if how == "while its reader delivers":
        # Dropped while every reader is in the middle of a delivery.
        for q in sinks:
            q.release.set()
    for r in readers:
        r.join(10)
        assert not r.is_alive()
    assert all(ref() is None for ref in refs)
    assert len(descriptors_on(inodes)) == 0
    assert all(c.closed.wait(5) for c in conns)


def test_a_subclass_reader_is_its_own(peer):
    seen = []

    class Traced(NimboSession):
        def _recv_data(self):
            seen.append(threading.current_thread())
            return NimboSession._recv_data(self)

    s = Traced(*peer.address)
    try:
        wait_until(lambda: seen == [s._recv_d])
    finally:
        s.close()
    s._recv_d.join(5)
    assert not s._recv_d.is_alive()


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy] +
                         [functools.partial(pickle.dumps, protocol=p) for p in range(pickle.HIGHEST_PROTOCOL + 1)])
def test_a_live_session_is_not_copied(peer, open_session, copier):
    s, conn = open_session()
    with pytest.raises(TypeError, match="cannot pickle 'NimboSession' object"):
        copier(s)
    gc.collect()
    # The original keeps its connection.
    peer.replies[7] = {"result": "still here"}
    assert s.request_json({"ReqType": 7})["result"] == "still here"
    assert not conn.closed.is_set()


# ---------------------------------------------------------------------------
# Requests and replies

def test_request_ids_are_json_strings_from_six(peer, open_session):
    peer.replies[1] = None
    s, conn = open_session()
    replies = []
    for n in ("6", "7"):
        t = threading.Thread(target=lambda: replies.append(s.request_json({"ReqType": 1})))
        t.start()
        req = conn.next_request()
        assert req == {"ReqType": 1, "id": n}
        assert conn.raw[-1][12:-1] == ('{"ReqType":1,"id":"%s"}' % n).encode()
        conn.reply({"id": n, "result": n})
        t.join(5)
    assert replies == [{"id": "6", "result": "6"}, {"id": "7", "result": "7"}]


def test_callers_id_is_replaced_in_place_and_kept_by_the_caller(open_session):
    s, conn = open_session()
    args = collections.OrderedDict([("id", "mine"), ("ReqType", 3)])
    t = threading.Thread(target=s.request_json, args=(args,))
    t.start()
    conn.next_request()
    assert conn.raw[-1][12:-1] == b'{"id":"6","ReqType":3}'
    assert args == {"id": "mine", "ReqType": 3}
    conn.reply({"id": "6"})
    t.join(5)


def test_stale_and_numeric_replies_are_passed_over(open_session):
    s, conn = open_session()
    s._id_counter = 6
    conn.send(json_frame(RESPONSE, {"id": "6", "result": "stale"})
              + json_frame(PUSH, {"id": "7", "result": "push"})
              + json_frame(RESPONSE, {"id": 7, "result": "number"})
              + json_frame(RESPONSE, {"id": "7", "result": "mine"}))
    assert s.request_json({"ReqType": 9}) == {"id": "7", "result": "mine"}


@pytest.mark.parametrize("reply, error", [(b"[]", TypeError), (b'{"result": 1}', KeyError), (b"", TypeError)])
def test_replies_without_an_id_end_the_wait(open_session, reply, error):
    s, conn = open_session()
    conn.send(frame(RESPONSE, reply))
    with pytest.raises(error):
        s.request_json({})


def test_request_fails_when_the_terminal_hangs_up(peer, open_session):
    peer.replies[1] = None
    s, conn = open_session()
    failures = []

    def request():
        with pytest.raises(RuntimeError, match="^服务端连接断开。$") as info:
            s.request_json({"ReqType": 1})
        failures.append(info.value)

    t = threading.Thread(target=request)
    t.start()
    assert conn.next_request()["ReqType"] == 1
    # The request waits for its reply when the terminal hangs up.
    wait_until(lambda: waiting_on(s) == {id(s._queue): 1})
    conn.hang_up()
    t.join(10)
    assert not t.is_alive() and len(failures) == 1


def test_client_authentication(peer):
    s = NimboSession(*peer.address)
    try:
        conn = peer.connection()
        assert s.client_auth() is None
        request = conn.requests.get(timeout=1)
        assert conn.raw[0][12:-1] == json.dumps(
            {"ReqType": AUTH_REQ_TYPE, "params": {"ProgramName": "nimbo_sdk", "ProgramID": "nimbo_sdk_" + s._key},
             "id": "6"}, separators=(",", ":")).encode()
        assert request["id"] == "6"
    finally:
        s.close()


@pytest.mark.parametrize("result, error", [
    ({"Permission": False}, AssertionError), ({"Permission": ""}, AssertionError),
    ({"Permission": None}, AssertionError), ({}, KeyError), (None, TypeError),
])
def test_client_authentication_refused(peer, result, error):
    peer.replies[AUTH_REQ_TYPE] = {"result": result}
    s = NimboSession(*peer.address)
    try:
        with pytest.raises(error) as info:
            s.client_auth()
        if error is AssertionError:
            assert str(info.value) == REFUSED
        assert s._closed is False  # a refused session stays open: the caller decides
    finally:
        s.close()


def test_session_keys():
    alphabet = string.ascii_letters + string.digits
    keys = {BARE._gen_key() for _ in range(200)}
    assert len(keys) == 200
    for k in keys:
        assert len(k) == 8 and len(set(k)) == 8 and set(k) <= set(alphabet)


# ---------------------------------------------------------------------------
# Operator events

SECRET = "tok-5f1d9a"


def test_debug_events_mask_credentials(peer, open_session, records):
    peer.replies[7] = None
    s, conn = open_session()
    data = {"ReqType": 7, "fund_token": SECRET,
            "params": {"password": SECRET, "list": [{"AuthCode": SECRET, "token": SECRET}], "keep": "visible",
                       "pair": ({"trade_pwd": SECRET}, 1), "\ud800": SECRET[:0]}}
    s.send_packet(PacketType.Request, data)
    conn.next_request()
    conn.reply({"id": "1", "result": {"fund_token": SECRET, "trade_password": SECRET, "n": 1}})
    s.recv_packet()
    wait_until(lambda: events(records, "recv_data"))
    send = events(records, "send_packet")
    recv = events(records, "recv_data")
    assert len(send) == 1 and len(recv) == 1
    assert send[0].levelno == logging.DEBUG and send[0].length == len(s._encode_json_data(data))
    assert b"visible" in send[0].data and b'"ReqType":7' in send[0].data
    assert recv[0].length > 0 and recv[0].data.endswith(b"\0")
    for r in records.records:
        assert SECRET not in repr(vars(r))
    assert data["fund_token"] == SECRET  # the caller's object is untouched


def test_undecodable_credentials_are_masked_too(open_session, records):
    s, conn = open_session()
    body = b'{"fund_token": "' + SECRET.encode() + b'", "x": "\xff\xff'
    conn.send(frame(PUSH, body) + frame(PUSH, b'{"\\ud800": {"token": "' + SECRET.encode() + b'"}}'))
    with pytest.raises(UnicodeDecodeError):
        s.recv_packet()
    assert s.recv_packet() == (PacketType.Push, {"\ud800": {"token": SECRET}})
    wait_until(lambda: len(events(records, "recv_data")) == 2)
    for r in records.records:
        assert SECRET not in repr(vars(r))


@pytest.mark.parametrize("depth", [100, 5000])
def test_credentials_nested_deeper_than_the_walk_are_masked(open_session, records, depth):
    # Past the typed reader's depth the mask works on the bytes; the reader goes
    # on with the next frame whatever the caller's decoding of this one meets.
    s, conn = open_session()
    body = b'[' * depth + b'{"token": "' + SECRET.encode() + b'"}' + b']' * depth
    conn.send(frame(PUSH, body) + json_frame(PUSH, {"n": 1}))
    try:
        s.recv_packet()
    except RecursionError:
        assert depth > 1000
    assert s.recv_packet() == (PacketType.Push, {"n": 1})
    wait_until(lambda: len(events(records, "recv_data")) == 2)
    first = events(records, "recv_data")[0]
    assert first.length == len(body) and b"******" in first.data
    for r in records.records:
        assert SECRET not in repr(vars(r))


def test_no_debug_records_unless_enabled(open_session, caplog):
    caplog.set_level(logging.INFO, logger="orbisk.system_log")
    s, conn = open_session()
    s.send_packet(PacketType.Request, {"fund_token": SECRET})
    conn.send(json_frame(RESPONSE, 1))
    s.recv_packet()
    assert caplog.records == []


# ---------------------------------------------------------------------------
# The frame decoder on its own

def test_decoder_gives_the_readers_packets():
    wire = (json_frame(RESPONSE, {"a": 1}) + bytes.fromhex("ab000000 02000000 05000000")
            + frame(3, b"x") + frame(PUSH, b"[1]\0\0"))
    for cut in range(len(wire) + 1):
        items = broker_session._decode_frames([wire[:cut], wire[cut:]])
        assert [(c, dict(p)) for c, p in items] == [
            (2, {"packet_type": PacketType.Response, "data": b'{"a": 1}'}),
            (4, {"packet_type": PacketType.Push, "data": b"[1]"}),
        ]


def test_decoder_refuses_an_oversized_length():
    with pytest.raises(ValueError, match="4294967295"):
        broker_session._decode_frames([HEADER.pack(b"\xaa", 2, 0xFFFFFFFF)])
    assert broker_session._decode_frames([frame(2, b"12345")], max_body_bytes=5)[0][0] == 2
    with pytest.raises(ValueError):
        broker_session._decode_frames([frame(2, b"123456")], max_body_bytes=5)


def test_decoder_survives_mutated_frames():
    rnd = random.Random(20240611)
    seeds = [json_frame(RESPONSE, {"id": "6", "result": {"Permission": True}}),
             json_frame(PUSH, {"代码": "600000", "价格": 10.5}), frame(RESPONSE, b""),
             frame(REQUEST, b"[1]\0\0")]
    for _ in range(3000):
        data = bytearray(b"".join(rnd.choice(seeds) for _ in range(rnd.randint(1, 4))))
        for _ in range(rnd.randint(1, 6)):
            op = rnd.randrange(4)
            i = rnd.randrange(len(data) + 1)
            if op == 0 and data:
                data[min(i, len(data) - 1)] = rnd.randrange(256)
            elif op == 1:
                data[i:i] = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 8)))
            elif op == 2:
                del data[i:i + rnd.randint(1, 8)]
            else:
                data[i:i] = struct.pack("<I", rnd.choice([0, 1, 12, 0xFFFF, 0xFFFFFFFF]))
        cut = rnd.randrange(len(data) + 1)
        try:
            items = broker_session._decode_frames([bytes(data[:cut]), bytes(data[cut:])], max_body_bytes=1 << 16)
        except ValueError as e:
            assert "limit" in str(e)
            continue
        for code, packet in items:
            assert code in (1, 2, 4) and packet.packet_type.value == code
            assert not packet.data.endswith(b"\0")
            try:
                BARE._decode_json_data(packet.data)
            except (UnicodeDecodeError, json.JSONDecodeError, RecursionError):
                pass
