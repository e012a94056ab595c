"""A futures broker's gateway on 127.0.0.1 for the gateway client's tests.

Three peers:
- `SiteService`: the two HTTP lists, the broker list (XML at
  "/futures/ctp_address.xml") and the site list of one broker (JSON at
  "/futgwapi/api/trade/v1/trade/gateway/config?qsidList=<qsid>").
- `GatewayPeer`: the trading gateway.  It speaks the gateway session's frames
  ("<4sII", begin 0x0F, body, one zero byte): the handshake in protobuf messages
  made by the classes that protoc compiles from tests/proto, then JSON requests.
  It deciphers the trading password and the authorisation code with PyCryptodome
  itself, checks them, logs the account in and answers trader calls, single and
  streamed, from `trader`.
- `trade_api_route`: the platform's "trade_api" call for tests/platform_peer.py,
  handing out an authorisation code enciphered as the platform does.
"""
import base64
import hashlib
import importlib.util
import json
import os
import socketserver
import struct
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from Crypto.Cipher import DES

from platform_peer import Reply, packed

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO_DIR = os.path.join(HERE, "proto")
PASSWORD_KEY = "%^&31Kqw"
HEADER = struct.Struct("<4sII")
BEGIN = b"\x0f"
# Packet kinds of the gateway session.
KIND_NAMES = {1: "ProtocolConfirmReq", 2: "ProtocolConfirmRsp", 3: "ProtocolAuthReq", 4: "ProtocolAuthRsp",
              5: "ClientAuthReq", 6: "ClientAuthRsp", 7: "UserAuthReq", 8: "UserAuthRsp"}
REQUEST, REPLY, REPLY_MORE = 16, 17, 18

_generated = {}


def compile_protos(out_dir):
    """Runs protoc on tests/proto: `auth_pb2.py` and `account_pb2.py` in `out_dir`."""
    subprocess.run([sys.executable, "-m", "grpc_tools.protoc", "-I" + PROTO_DIR,
                    "--python_out=" + str(out_dir), "auth.proto", "account.proto"], check=True)
    return str(out_dir)


def protoc_modules(out_dir):
    """The modules protoc makes from tests/proto (`auth_pb2`, `account_pb2`),
    compiled into `out_dir` and loaded once per process."""
    if not _generated:
        compile_protos(out_dir)
        for name in ("auth_pb2", "account_pb2"):
            spec = importlib.util.spec_from_file_location(name, os.path.join(str(out_dir), name + ".py"))
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            _generated[name] = module
    return _generated["auth_pb2"], _generated["account_pb2"]


# ---------------------------------------------------------------------------
# Ciphers, made here with PyCryptodome alone.

def des_encode(data, key):
    pad = 8 - len(data) % 8
    return base64.b64encode(DES.new(key.encode("utf-8"), DES.MODE_ECB).encrypt(data + bytes([pad]) * pad))


def des_decode(text, key):
    plain = DES.new(key.encode("utf-8"), DES.MODE_ECB).decrypt(base64.b64decode(text))
    return plain[:-plain[-1]]


def auth_code_key(user_id, exp, version):
    return hashlib.md5((user_id + exp + version).encode("utf-8")).hexdigest()[8:16]


def trade_api_route(auth_code, user_id, version, exp="2031-12-31 23:59:59", calls=None):
    """The platform's "trade_api": {"data": upper-case hex of {"auth_code": ...}, "exp": exp}."""
    def route(args, user):
        if calls is not None:
            calls.append(args)
        key = auth_code_key(user_id, exp, version)
        inner = json.dumps({"auth_code": des_encode(auth_code, key).decode("ascii")}).encode("utf-8")
        return 200, packed({"data": base64.b16encode(inner).decode("ascii"), "exp": exp})
    return route


# ---------------------------------------------------------------------------
# The two HTTP lists.

def broker_xml(*brokers, root="brokers", tag="broker"):
    """A broker list document; each broker a mapping of attributes in order."""
    from xml.sax.saxutils import quoteattr
    rows = ["<%s %s/>" % (tag, " ".join("%s=%s" % (k, quoteattr(str(v))) for k, v in b.items())) for b in brokers]
    return ('<?xml version="1.0" encoding="utf-8"?>\n<%s>%s</%s>' % (root, "".join(rows), root)).encode("utf-8")


def site_reply(*groups, code=0, more=()):
    """A site list reply whose first data element holds the lists `groups`
    (mappings of member name to a list of sites); `more` adds data elements."""
    first = {}
    for group in groups:
        first.update(group)
    return {"code": code, "data": [first] + list(more)}


def self_signed_certificate(folder):
    """A certificate and key for 127.0.0.1 made by the openssl tool in `folder`:
    (certificate path, key path).  A client trusts it through REQUESTS_CA_BUNDLE."""
    cert, key = os.path.join(str(folder), "site.pem"), os.path.join(str(folder), "site.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


class SiteService:
    """`broker_list`: bytes or a `Reply`; `sites`: qsid -> JSON object, bytes or
    a `Reply`; `paths`: any other path -> bytes or a `Reply`.  `log` holds the
    path and query of every request.  With `tls` (certificate and key paths) it
    speaks https."""

    LIST_PATH = "/futures/ctp_address.xml"
    SITE_PATH = "/futgwapi/api/trade/v1/trade/gateway/config"

    def __init__(self, tls=None):
        self.broker_list = broker_xml()
        self.sites = {}
        self.paths = {}
        self.log = []
        service = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                service.log.append(self.path)
                parts = urlsplit(self.path)
                if parts.path == service.LIST_PATH:
                    answer = service.broker_list
                elif parts.path == service.SITE_PATH:
                    qsid = parse_qs(parts.query).get("qsidList", [""])[0]
                    answer = service.sites.get(qsid, {"code": 1, "data": None, "msg": "unknown broker"})
                else:
                    answer = service.paths.get(parts.path, Reply(404, body=b"no such path"))
                if isinstance(answer, Reply):
                    answer.write(self)
                    return
                body = answer if isinstance(answer, bytes) else json.dumps(answer).encode("utf-8")
                Reply(200, body=body).write(self)

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._server.handle_error = lambda request, address: None
        self.scheme = "http"
        if tls:
            import ssl
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
            self.scheme = "https"
        threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True).start()

    @property
    def origin(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self._server.server_address[1])

    @property
    def list_url(self):
        return self.origin + self.LIST_PATH

    @property
    def site_url(self):
        return self.origin + self.SITE_PATH + "?qsidList={}"

    def list_fetches(self):
        return [p for p in self.log if p == self.LIST_PATH]

    def close(self):
        self._server.shutdown()
        self._server.server_close()


# ---------------------------------------------------------------------------
# The trading gateway.

class Stream(list):
    """A trader handler's streamed answer: a list of (error_code, error_text, data)."""


def ok(data, text=""):
    return 0, text, data


class GatewayPeer:
    """`accounts`: investor id -> (trading password, investor key).  `auth_code`:
    the code (bytes) the platform handed out.  `trader`: method name ->
    fn(args, meta) -> (error_code, error_text, data) or a `Stream` of them.
    `login_reply`, when set, answers every login: fn(args) -> (code, text, data).
    `requests` holds (meta, args) of every JSON request, key order kept;
    `handshakes` the handshake messages received, by kind name."""

    def __init__(self, messages, accounts, auth_code, password_key=PASSWORD_KEY):
        self.auth_pb2, self.account_pb2 = messages
        self.accounts = dict(accounts)
        self.auth_code = auth_code
        self.password_key = password_key
        self.challenge = "gw-challenge-7f3a"
        self.trader = {}
        self.login_reply = None
        self.requests = []
        self.handshakes = []
        peer = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                try:
                    peer._serve(self.request)
                except (ConnectionError, OSError):
                    pass

        self._server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True).start()

    @property
    def port(self):
        return self._server.server_address[1]

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    # -- frames --------------------------------------------------------------
    @staticmethod
    def _read(sock, n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("client gone")
            data += chunk
        return data

    def _recv(self, sock):
        begin, kind, length = HEADER.unpack(self._read(sock, HEADER.size))
        assert begin == BEGIN + b"\0\0\0", begin
        body = self._read(sock, length + 1)
        assert body[-1:] == b"\0"
        return kind, body[:-1]

    @staticmethod
    def _send(sock, kind, body):
        sock.sendall(HEADER.pack(BEGIN, kind, len(body)) + body + b"\0")

    def _send_message(self, sock, message):
        kind = {v: k for k, v in KIND_NAMES.items()}[type(message).DESCRIPTOR.name]
        self._send(sock, kind, message.SerializeToString())

    def _send_reply(self, sock, kind, code, text, data):
        body = {"meta": {"error_code": code, "error_text": text}, "data": data}
        self._send(sock, kind, json.dumps(body, ensure_ascii=False).encode("utf-8"))

    # -- conversation ----------------------------------------------------------
    def _serve(self, sock):
        a, b = self.auth_pb2, self.account_pb2
        state = {"client": False, "user": None, "investor_key": None}
        while True:
            kind, body = self._recv(sock)
            name = KIND_NAMES.get(kind)
            if name is not None:
                message = getattr(a if hasattr(a, name) else b, name).FromString(body)
                self.handshakes.append((name, message))
                self._handshake(sock, name, message, state)
            elif kind == REQUEST:
                request = json.loads(body.decode("utf-8"))
                self.requests.append((request["meta"], request["args"]))
                self._request(sock, request["meta"], request["args"], state)
            else:
                raise ConnectionError("unknown packet kind %d" % kind)

    def _handshake(self, sock, name, message, state):
        a, b = self.auth_pb2, self.account_pb2
        if name == "ProtocolConfirmReq":
            reply = a.ProtocolConfirmRsp(protocol_type=a.ProtocolConfirmRsp.RSA_DES,
                                         protocol_content=self.challenge)
        elif name == "ProtocolAuthReq":
            good = message.content_pwd == self.challenge
            reply = a.ProtocolAuthRsp(code=0 if good else 1, message="" if good else "协议认证失败")
        elif name == "ClientAuthReq":
            good = message.auth_code.encode("utf-8") == self.auth_code
            state["client"] = good
            reply = a.ClientAuthRsp(code=0 if good else 401, message="" if good else "授权码无效",
                                    socket_id=(1 << 64) - 1 if good else 0)
        elif name == "UserAuthReq":
            state["user"] = message.client_id
            reply = b.UserAuthRsp(client_id=message.client_id, code=0, message="欢迎".encode("utf-8"),
                                  client_key=(1 << 64) - 2)
        else:
            raise ConnectionError("unexpected %s" % name)
        self._send_message(sock, reply)

    def _request(self, sock, meta, args, state):
        if meta.get("service_name") == "rpc.account" and meta.get("method_name") == "login":
            self._send_reply(sock, REPLY, *self._login(args, state))
            return
        key = state["investor_key"]
        if key is None:
            self._send_reply(sock, REPLY, 10, "未登录", None)
            return
        channel = str(key // 100)
        if meta.get("channel_key") != channel or meta.get("service_type") != 2 ** int(channel[1:3]):
            self._send_reply(sock, REPLY, 11, "通道错误", None)
            return
        handler = self.trader.get(meta.get("method_name"))
        answer = handler(args, meta) if handler else (404, "不支持的调用", None)
        if isinstance(answer, Stream) and meta.get("stream"):
            for i, item in enumerate(answer):
                self._send_reply(sock, REPLY if i == len(answer) - 1 else REPLY_MORE, *item)
        elif isinstance(answer, Stream):
            self._send_reply(sock, REPLY, *answer[-1])
        else:
            self._send_reply(sock, REPLY, *answer)

    def _login(self, args, state):
        if not state["client"] or state["user"] != args.get("client_id"):
            return 9, "客户端未认证", None
        if self.login_reply is not None:
            answer = self.login_reply(args)
            if answer[0] == 0:
                state["investor_key"] = answer[2]["login"].get("investor_key")
            return answer
        login = args["login"]
        account = self.accounts.get(login["investor_id"])
        try:
            password = des_decode(login["trade_password"], self.password_key).decode("utf-8")
        except (ValueError, UnicodeDecodeError):
            password = None
        if account is None or account[0] != password:
            return 3, "资金账号或密码错误", None
        state["investor_key"] = account[1]
        return 0, "", {"login": {"investor_key": account[1]}}
