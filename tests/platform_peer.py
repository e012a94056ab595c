"""A platform SDK service on 127.0.0.1 for the client's tests.

It speaks the client's wire format: login and token refresh as JSON at
<prefix>login, one POST endpoint per call at <prefix>api/sdk_<name> with a bearer
token and a pickled argument mapping, and replies that are a pickled byte string
holding a zlib stream of MessagePack or of a pickle.
"""
import base64
import json
import pickle
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import msgpack

ACCOUNTS = {"alice": "pw-alice-7", "bob": "pw-bob-9"}


def packed(obj):
    """A 200 body carrying `obj` as MessagePack."""
    return pickle.dumps(zlib.compress(msgpack.packb(obj, use_bin_type=True)))


def pickled(obj):
    """A 200 body carrying `obj` as a pickle (how frames travel)."""
    return pickle.dumps(zlib.compress(pickle.dumps(obj)))


class Peer:
    """The service.  `routes` maps a call name to fn(args, user) -> (status, body);
    calls without a route echo who called with which arguments.  `login_reply`, when
    set, answers every login and refresh: fn(body) -> (status, JSON object or raw bytes)."""

    def __init__(self, prefix="/sdk/", accounts=ACCOUNTS):
        self.prefix = prefix
        self.accounts = dict(accounts)
        self.routes = {}
        self.login_reply = None
        self.notice = None               # sent with each accepted login/refresh when set
        self.log = []                    # (raw path, headers, body) of every request
        self._lock = threading.Lock()
        self._counter = 0
        self._refreshable = {}           # token -> user: what a refresh may present
        self._working = {}               # token -> user: what a call may carry
        peer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                answer = peer._answer(self.path, dict(self.headers), raw)
                if isinstance(answer, Reply):
                    answer.write(self)
                    return
                if isinstance(answer[1], Reply):
                    answer[1].write(self)
                    return
                status, body = answer
                try:
                    self.send_response(status)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:          # the client gave up waiting (time-out tests)
                    pass

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._server.handle_error = lambda request, address: None
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d%s" % (self._server.server_address[1], self.prefix)

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def issue(self, user, kind):
        """A new token of `user`; refresh tokens serve calls too."""
        with self._lock:
            self._counter += 1
            token = "%s-%s-%d" % (kind, user, self._counter)
            self._refreshable[token] = user
            if kind == "work":
                self._working[token] = user
        return token

    def requests_to(self, tail):
        return [entry for entry in self.log if entry[0] == self.prefix + tail]

    def _answer(self, path, headers, raw):
        if not path.startswith(self.prefix):
            return 404, b"no such path"
        tail = path[len(self.prefix):]
        if tail == "login":
            body = json.loads(raw)
            self.log.append((path, headers, body))
            answer = self._login(body)
            if isinstance(answer, Reply):
                return answer
            status, reply = answer
            return status, reply if isinstance(reply, bytes) else json.dumps(reply).encode("utf-8")
        args = pickle.loads(raw)                   # the tests' own client sent it
        self.log.append((path, headers, args))
        if not tail.startswith("api/sdk_"):
            return 404, "没有这个接口".encode("utf-8")
        name = tail[len("api/sdk_"):]
        auth = headers.get("Authorization", "")
        user = self._working.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
        if user is None:
            return 401, "令牌无效".encode("utf-8")
        route = self.routes.get(name)
        if route is not None:
            return route(args, user)
        return 200, packed({"call": name, "user": user, "args": args})

    def _login(self, body):
        if self.login_reply is not None:
            return self.login_reply(body)
        if body["action"] == "login":
            user, password = pickle.loads(base64.b64decode(body["passport"]))
            if self.accounts.get(user) != password:
                return 401, {"meta": {"code": 401, "message": "用户名或密码错误"}, "data": None}
            token = self.issue(user, "login")
        else:
            user = self._refreshable.get(body["passport"])
            if user is None:
                return 403, {"meta": {"code": 403, "message": "token expired"}, "data": None}
            token = self.issue(user, "work")
        data = {"token": token}
        if self.notice is not None:
            data["notice"] = self.notice
        return 200, {"meta": {"code": 200, "message": "ok"}, "data": data}


def sql_cache_store_route(answer, calls=None):
    """A route for the `sql_cache_store` call: the client sends the query as the
    Base64 text of its UTF-8 bytes under `sql`; the reply is the frame
    `answer(query text)`, pickled.  `calls`, a list, receives each `sql` received."""
    def route(args, user):
        if calls is not None:
            calls.append(args["sql"])
        return 200, pickled(answer(base64.b64decode(args["sql"]).decode("utf-8")))
    return route


# ---------------------------------------------------------------------------
# The quote services behind depot_request.

QUOTE_XML_SERVICES = ("quotation-level2.quota", "serv-shoptions.quota")
QUOTE_JSON_SERVICES = ("cnfutures.quota", "zubhq-serv-ugf")
# The services' data-type ids and the bar fields they carry.
QUOTE_ID_FIELDS = {"1": "time", "5": "code", "7": "open", "8": "high", "9": "low", "11": "close",
                   "13": "volume", "19": "turnover", "14": "out_size", "15": "in_size", "18": "count",
                   "65": "open_interest", "72": "settle", "54": "avg_price"}


def packed_minute(t):
    """The packed minute code of a date-time."""
    return (t.year - 1900) << 20 | t.month << 16 | t.day << 11 | t.hour << 6 | t.minute


def unpacked_minute(code):
    import datetime
    return datetime.datetime((code >> 20) + 1900, code >> 16 & 0xF, code >> 11 & 0x1F,
                             code >> 6 & 0x1F, code & 0x3F)


def decimal_minute(t):
    """The decimal time form: year minus 1990, then MMDDHHMM."""
    return "%d%02d%02d%02d%02d" % (t.year - 1990, t.month, t.day, t.hour, t.minute)


class QuoteService:
    """Answers the `depot_request` route per `service` from a table of bars.

    `bars` maps a quote code (as the request names it, "SZ(000001)") to a list of
    minute bar mappings {field: value} with "time" a date-time, `daily` likewise to
    daily bars; `names` maps a code to the
    instrument's Chinese name, sent under id "5".  The stock and option services
    answer GB2312 XML, the futures services JSON ("zubhq-serv-ugf" with packed
    minute times).  `replies` maps a service to a raw reply body (bytes or text)
    sent as it stands; `status` maps a service to an HTTP status that refuses the
    call.  `calls` holds (service, url, data) of every request."""

    def __init__(self, bars=None, names=None, daily=None):
        self.bars = dict(bars or {})
        self.daily = dict(daily or {})
        self.names = dict(names or {})
        self.replies = {}
        self.status = {}
        self.calls = []

    def install(self, peer):
        peer.routes["depot_request"] = self
        return self

    def __call__(self, args, user):
        service, data = args["service"], args["data"]
        self.calls.append((service, args["url"], data))
        if service in self.status:
            return self.status[service], "行情服务拒绝".encode("utf-8")
        if service in self.replies:
            return 200, packed(self.replies[service])
        code = data.get("codelist", data.get("code"))
        ids = data["datatype"].split(",")
        period, span = data["datetime"].split("(")
        lo, hi = (int(x) for x in span.rstrip(")").split("-"))
        minute = period == "12289"
        table = self.bars if minute else self.daily
        bars = [b for b in table.get(code, []) if self._within(b["time"], minute, lo, hi)]
        if service in QUOTE_XML_SERVICES:
            return 200, packed(self._xml(code, bars, ids, minute))
        if service in QUOTE_JSON_SERVICES:
            return 200, packed(self._json(code, bars, ids, minute, service == "zubhq-serv-ugf"))
        return 404, ("没有这个行情服务: %s" % service).encode("utf-8")

    @staticmethod
    def _within(t, minute, lo, hi):
        if minute:
            return unpacked_minute(lo) <= t.replace(second=0, microsecond=0) <= unpacked_minute(hi)
        return lo <= int(t.strftime("%Y%m%d")) <= hi

    def _xml(self, code, bars, ids, minute):
        from xml.sax.saxutils import escape, quoteattr
        parts = ['<?xml version="1.0" encoding="gb2312"?>', "<Quote><Source>行情中心</Source><DataResult>",
                 "<CodeIndex Code=%s>" % quoteattr(code)]
        for bar in bars:
            parts.append("<Record>")
            for id_ in ids:
                field = QUOTE_ID_FIELDS.get(id_)
                if field == "time":
                    value = decimal_minute(bar["time"]) if minute else bar["time"].strftime("%Y%m%d")
                elif field == "code":
                    value = self.names.get(code, code)
                elif field in bar:
                    value = repr(bar[field])
                else:
                    continue
                parts.append('<Item Id="%s"><Value>%s</Value></Item>' % (id_, escape(value)))
            parts.append("</Record>")
        parts.append("</CodeIndex></DataResult></Quote>")
        return "".join(parts).encode("gb2312")

    def _json(self, code, bars, ids, minute, packed_times):
        table = []
        for bar in bars:
            row = {}
            for id_ in ids:
                field = QUOTE_ID_FIELDS.get(id_)
                if field == "time":
                    if not minute:
                        row[id_] = int(bar["time"].strftime("%Y%m%d"))
                    elif packed_times:
                        row[id_] = packed_minute(bar["time"])
                    else:
                        row[id_] = bar["time"].strftime("%Y-%m-%d %H:%M:%S")
                elif field in bar:
                    row[id_] = bar[field]
            table.append(row)
        reply = {"error": None, "result": {"data": [{"4": self.names.get(code, code), "table": table}]}}
        return json.dumps(reply, ensure_ascii=False).encode("utf-8")


class Reply:
    """A reply written as it stands, for peers that misbehave: any status and
    headers, and a body sent as `chunks` (bytes, or None for a pause of `pause`
    seconds) without a Content-Length unless `headers` give one.  A route or
    `login_reply` returns it in place of (status, body)."""

    def __init__(self, status=200, headers=(), body=b"", chunks=None, pause=0.05, raw=None):
        self.status, self.headers, self.body, self.chunks, self.pause = status, list(headers), body, chunks, pause
        self.raw = raw                   # bytes and pauses sent as they stand, status line included

    def write(self, handler):
        try:
            if self.raw is not None:
                for chunk in self.raw:
                    if chunk is None:
                        time.sleep(self.pause)
                    else:
                        handler.wfile.write(chunk)
                        handler.wfile.flush()
                return
            handler.send_response(self.status)
            names = {name.lower() for name, _ in self.headers}
            for name, value in self.headers:
                handler.send_header(name, value)
            if self.chunks is None:
                if "content-length" not in names:
                    handler.send_header("Content-Length", str(len(self.body)))
                handler.end_headers()
                handler.wfile.write(self.body)
                return
            handler.send_header("Connection", "close")
            handler.end_headers()
            for chunk in self.chunks:
                if chunk is None:
                    time.sleep(self.pause)
                    continue
                handler.wfile.write(chunk)
                handler.wfile.flush()
        except OSError:                  # the client hung up, as it should
            pass
        finally:
            handler.close_connection = True


def redirect(location, status=307):
    return Reply(status, [("Location", location)], b"moved")


def endless(piece=b"x" * 4096):
    """A body that never ends."""
    while True:
        yield piece


def trickle(total, pause_every=1):
    """`total` bytes, one at a time, with a pause before each."""
    for _ in range(total):
        yield None
        yield b"x"


def slow_headers():
    """A status line, then one header that grows by a byte at a time, forever."""
    yield b"HTTP/1.1 200 OK\r\nX-Slow: "
    while True:
        yield None
        yield b"x"
