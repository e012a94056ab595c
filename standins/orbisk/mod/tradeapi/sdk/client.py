"""Stand-in for the package's gateway base client and gateway session (platform).

Keeps only what the futures gateway client calls.  A session is one TCP
connection to a gateway site.  Every packet is one frame: the header "<4sII"
(the begin marker padded to 4 bytes, the packet kind, the body length), the
body and one zero byte.  The handshake steps exchange the gateway's protobuf
messages; requests and replies carry JSON bodies (UTF-8) of the form
{"meta": ..., "args": ...} and {"meta": {"error_code", "error_text"}, "data": ...}.
A streamed call is answered by `REPLY_MORE` frames and one closing `REPLY`.
Each read waits at most `timeout` seconds, a frame holds at most
`max_frame_bytes`, and a stream at most `max_stream_replies` replies.
"""
import json
import socket
import struct
import threading

from orbisk.mod.tradeapi.sdk.protogen import ledger_pb2, signon_pb2

HEADER = struct.Struct("<4sII")

# Packet kinds: the header's type field.
KINDS = {
    signon_pb2.ProtocolConfirmReq: 1,
    signon_pb2.ProtocolConfirmRsp: 2,
    signon_pb2.ProtocolAuthReq: 3,
    signon_pb2.ProtocolAuthRsp: 4,
    signon_pb2.ClientAuthReq: 5,
    signon_pb2.ClientAuthRsp: 6,
    ledger_pb2.UserAuthReq: 7,
    ledger_pb2.UserAuthRsp: 8,
}
REQUEST = 16
REPLY = 17          # a single reply, or the last one of a stream
REPLY_MORE = 18     # a reply of a stream that goes on


class ReplyMeta(object):
    """The meta of a reply: `error_code` (0 for success) and `error_text` (bytes)."""
    __slots__ = ("error_code", "error_text")

    def __init__(self, error_code=0, error_text=b""):
        self.error_code = error_code
        self.error_text = error_text

    def __repr__(self):
        return "ReplyMeta(error_code=%r, error_text=%r)" % (self.error_code, self.error_text)


class GatewayError(ConnectionError):
    """The gateway broke the protocol or refused a handshake step."""


class GatewaySession(object):
    timeout = 30.0
    max_frame_bytes = 16 << 20
    max_stream_replies = 1 << 20

    def __init__(self, ip, port, begin=b"\x0f", timeout=None):
        self.ip = ip
        self.port = port
        self.begin = bytes(begin)[:4]
        if timeout is not None:
            self.timeout = timeout
        self._lock = threading.Lock()   # one exchange at a time on the connection
        self._socket = None             # the finaliser runs even when connecting fails
        self._socket = socket.create_connection((ip, port), timeout=self.timeout)
        self.protocol = None            # the gateway's ProtocolConfirmRsp
        self.socket_id = None           # from ClientAuthRsp

    def close(self):
        sock, self._socket = self._socket, None
        if sock is not None:
            sock.close()

    def __del__(self):
        self.close()

    # -- frames ---------------------------------------------------------------
    def _send(self, kind, body):
        if self._socket is None:
            raise GatewayError("the gateway session is closed")
        self._socket.sendall(HEADER.pack(self.begin, kind, len(body)) + body + b"\0")

    def _read(self, n):
        parts, left = [], n
        while left:
            chunk = self._socket.recv(min(left, 1 << 20))
            if not chunk:
                raise GatewayError("the gateway closed the connection")
            parts.append(chunk)
            left -= len(chunk)
        return b"".join(parts)

    def _recv(self):
        if self._socket is None:
            raise GatewayError("the gateway session is closed")
        begin, kind, length = HEADER.unpack(self._read(HEADER.size))
        if not begin.startswith(self.begin):
            raise GatewayError("a frame with a foreign begin marker %r" % begin)
        if length > self.max_frame_bytes:
            raise GatewayError("a frame of %d bytes exceeds max_frame_bytes (%d)" % (length, self.max_frame_bytes))
        data = self._read(length + 1)
        if data[-1:] != b"\0":
            raise GatewayError("a frame without its terminator")
        return kind, data[:-1]

    # -- handshake ------------------------------------------------------------
    def _exchange(self, request, reply_class):
        with self._lock:
            self._send(KINDS[type(request)], request.SerializeToString())
            kind, body = self._recv()
        if kind != KINDS[reply_class]:
            raise GatewayError("expected %s, got packet kind %d" % (reply_class.__name__, kind))
        return reply_class.FromString(body)

    @staticmethod
    def _check(step, code, message):
        if code != 0:
            raise GatewayError("%s refused (%d): %s" % (step, code, message))

    def protocol_comfirm(self):
        self.protocol = self._exchange(signon_pb2.ProtocolConfirmReq(), signon_pb2.ProtocolConfirmRsp)
        return self.protocol

    def protocol_auth(self):
        content = self.protocol.protocol_content if self.protocol is not None else ""
        rsp = self._exchange(signon_pb2.ProtocolAuthReq(content_pwd=content), signon_pb2.ProtocolAuthRsp)
        self._check("protocol authentication", rsp.code, rsp.message)
        return rsp

    def client_auth(self, auth_code):
        if isinstance(auth_code, bytes):
            auth_code = auth_code.decode("utf-8")
        rsp = self._exchange(signon_pb2.ClientAuthReq(auth_code=auth_code), signon_pb2.ClientAuthRsp)
        self._check("client authentication", rsp.code, rsp.message)
        self.socket_id = rsp.socket_id
        return rsp

    def client_login(self, client_id, version):
        rsp = self._exchange(ledger_pb2.UserAuthReq(client_id=client_id, version=version), ledger_pb2.UserAuthRsp)
        self._check("user login", rsp.code, rsp.message.decode("utf-8", "replace"))
        return rsp

    # -- requests -------------------------------------------------------------
    @staticmethod
    def _reply(body):
        reply = json.loads(body.decode("utf-8"))
        meta = reply["meta"]
        return ReplyMeta(meta["error_code"], meta.get("error_text", "").encode("utf-8")), reply.get("data")

    def _request(self, meta, args):
        self._send(REQUEST, json.dumps({"meta": meta, "args": args}, ensure_ascii=False).encode("utf-8"))

    def request_json(self, meta, args):
        """One request; returns the pair (meta, data) of its reply."""
        return self.call_json(meta, args, stream=False)

    def call_json(self, meta, args, stream=False):
        """One request; returns its reply pair, or with `stream` the list of the
        stream's reply pairs in arrival order."""
        with self._lock:
            self._request(dict(meta, stream=bool(stream)), args)
            replies = []
            while True:
                kind, body = self._recv()
                if kind not in (REPLY, REPLY_MORE) or (kind == REPLY_MORE and not stream):
                    raise GatewayError("expected a reply, got packet kind %d" % kind)
                replies.append(self._reply(body))
                if kind == REPLY:
                    break
                if len(replies) >= self.max_stream_replies:
                    raise GatewayError("a stream longer than max_stream_replies (%d)" % self.max_stream_replies)
        return replies if stream else replies[0]


class GatewayClient(object):
    """The gateway base client: keeps the session that `_make_session` opens."""

    def __init__(self, ip, port, account_id, password):
        self.ip = ip
        self.port = port
        self._session = self._make_session()

    def _make_session(self, **kwargs):
        return GatewaySession(ip=self.ip, port=self.port, **kwargs)

    def call_rpc_json(self, service_name, method_name, args, stream=False, channel_key="", service_type=0):
        meta = {"service_name": service_name, "method_name": method_name,
                "channel_key": channel_key, "service_type": service_type}
        return self._session.call_json(meta, args, stream=stream)
