"""A broker terminal on 127.0.0.1 for the tests, the benchmarks and the demo.

Written from the frame table alone, with `struct` and `socket`: a 12-byte
header "<4sII" (begin marker, packet type, body length), a GBK JSON body and
one zero byte.  It answers client authentication, answers other requests by
their "ReqType" from a table, pushes on demand and can misbehave on demand
(raw bytes, hanging up).
"""
import json
import queue
import socket
import struct
import threading

from together import stop_listening

HEADER = struct.Struct("<4sII")
REQUEST, RESPONSE, PUSH = 1, 2, 4
AUTH_REQ_TYPE = 594176
BEGIN = b"\xaa"


def frame(packet_type, body, begin=BEGIN):
    """One frame around `body` (bytes)."""
    return HEADER.pack(begin, packet_type, len(body)) + body + b"\0"


def json_frame(packet_type, obj, begin=BEGIN):
    """One frame whose body is `obj` as JSON text in GBK, Chinese left unescaped."""
    return frame(packet_type, json.dumps(obj, ensure_ascii=False).encode("gbk"), begin)


def _read_exact(conn, n):
    parts = []
    while n:
        chunk = conn.recv(min(n, 1 << 20))
        if not chunk:
            return None
        parts.append(chunk)
        n -= len(chunk)
    return b"".join(parts)


class Connection:
    """The terminal's end of one accepted connection.

    Its serving thread alone closes the socket, once it has stopped reading:
    a descriptor closed under a thread about to read it may be handed to the
    next socket this process opens, and the thread would read that one."""

    def __init__(self, peer, sock):
        self.peer = peer
        self.sock = sock
        self.requests = queue.Queue()   # decoded requests, in arrival order
        self.raw = []                   # every request frame as it came
        self.closed = threading.Event()
        self._lock = threading.Lock()   # one sender at a time; held while the socket closes
        self._state = threading.Lock()  # guards `_released` for hang-ups
        self._released = False
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def send(self, data):
        with self._lock:
            self.sock.sendall(data)

    def reply(self, obj):
        self.send(json_frame(RESPONSE, obj))

    def push(self, obj):
        self.send(json_frame(PUSH, obj))

    def next_request(self, timeout=5):
        return self.requests.get(timeout=timeout)

    def hang_up(self, timeout=10):
        """Ends the connection; from another thread, returns once the socket is closed."""
        with self._state:
            if not self._released:
                try:
                    self.sock.shutdown(socket.SHUT_RDWR)   # wakes the serving thread's read
                except OSError:
                    pass
        self.closed.set()
        if self._thread is not threading.current_thread() and self._thread.ident is not None:
            self._thread.join(timeout)

    def _serve(self):
        try:
            while True:
                header = _read_exact(self.sock, HEADER.size)
                if header is None:
                    break
                begin, packet_type, length = HEADER.unpack(header)
                rest = _read_exact(self.sock, length + 1)
                if rest is None:
                    break
                self.raw.append(header + rest)
                request = json.loads(rest[:length].decode("gbk"))
                self.requests.put(request)
                self.peer._answer(self, request)
        except OSError:
            pass
        finally:
            with self._lock, self._state:
                self._released = True
                self.sock.close()
            self.closed.set()


class TerminalPeer:
    """Listens on 127.0.0.1 (an ephemeral port unless `port` is given).

    `replies` maps a "ReqType" to what the terminal answers: a dictionary (sent
    with the request's "id" unless it has an "id" of its own), a function of
    the request returning a dictionary, bytes sent as they are, or None for
    silence.  Requests of other types are answered with an "error" object.
    """

    def __init__(self, replies=None, permission=True, port=0):
        self.replies = dict(replies or {})
        self.permission = permission
        self.connections = queue.Queue()
        self.accepted = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    @property
    def address(self):
        return "127.0.0.1", self.port

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        stop_listening(self._listener, self._thread)
        for conn in self.accepted:
            conn.hang_up()

    def connection(self, timeout=5):
        """The next accepted connection."""
        return self.connections.get(timeout=timeout)

    def _accept(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            conn = Connection(self, sock)
            # Started before anyone can have it: a hang-up joins its thread.
            conn._thread.start()
            self.accepted.append(conn)
            self.connections.put(conn)

    def _answer(self, conn, request):
        if not isinstance(request, dict):
            return
        req_type = request.get("ReqType")
        if req_type == AUTH_REQ_TYPE and AUTH_REQ_TYPE not in self.replies:
            conn.reply({"id": request.get("id"), "result": {"Permission": self.permission}})
            return
        if req_type not in self.replies:
            conn.reply({"id": request.get("id"), "error": {"code": -1, "message": "unknown ReqType"}})
            return
        answer = self.replies[req_type]
        if callable(answer):
            answer = answer(request)
        if answer is None:
            return
        if isinstance(answer, (bytes, bytearray)):
            conn.send(bytes(answer))
            return
        if "id" not in answer:
            answer = dict({"id": request.get("id")}, **answer)
        conn.reply(answer)


# ---------------------------------------------------------------------------
# A margin account at the terminal.

TOKEN_REQ_TYPE = 1001
MARGIN_QUERIES = {"portfolio": 1205, "positions": 1206, "tradelogs": 1208, "orders": 1204, "stocks": 1435}


def margin_account(token, **answers):
    """Replies of a margin account for TerminalPeer: the account token, then one
    entry per query name of MARGIN_QUERIES.  A list answers {"result": {"Array":
    rows}}; a dictionary or a function is the terminal's whole answer."""
    replies = {TOKEN_REQ_TYPE: {"result": {"fund_token": token}}}
    for name, answer in answers.items():
        if isinstance(answer, list):
            answer = {"result": {"Array": answer}}
        replies[MARGIN_QUERIES[name]] = answer
    return replies
