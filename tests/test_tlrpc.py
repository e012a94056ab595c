"""The platform client against a real HTTP peer on 127.0.0.1 (tests/platform_peer.py)."""
import collections
import copy
import datetime as dt
import decimal
import inspect
import logging
import os
import pickle
import socket
import stat
import threading
import time
import traceback
import zlib

import numpy as np
from numpy._core.numeric import _frombuffer
import pandas as pd
import pyarrow as pa
import pytest
import requests

import orbisk
from orbisk.mod.talvo import setting
from orbisk.mod.talvo.utils.tlrpc import APIClient
from orbisk.utils.exception import APIException
from platform_peer import ACCOUNTS, Peer, Reply, endless, packed, pickled, redirect, slow_headers, trickle
from together import wait_until

LOGGED_OUT = "账号未登录, 请先登录!"
REFRESH_REFUSED = "账号认证失败, 请重新登录!"

CALLS = [
    ("api_usage", None), ("instruments", None), ("trading_dates", None),
    ("sql_cache_store", None), ("depot_request", None), ("data_array", None),
    ("all_api", 30), ("run_api", 30), ("trade_api", 30), ("upload_file", 30),
    ("download_file", 30), ("get_fundamentals", 60),
]


# Every test starts and ends without a token kept from another.
pytestmark = pytest.mark.usefixtures("empty_token_cache")


@pytest.fixture
def peer():
    p = Peer()
    yield p
    p.close()


@pytest.fixture
def root(tmp_path, monkeypatch):
    """The user's root directory, where the token and notice files live."""
    r = tmp_path / "root"
    r.mkdir()
    monkeypatch.setattr(setting, "ROOT_PATH", str(r))
    return r


@pytest.fixture
def client(peer, root):
    return APIClient(base_url=peer.url)


@pytest.fixture
def alice(client):
    client.login("alice", ACCOUNTS["alice"])
    return client


def refreshes(peer):
    return [body["passport"] for _, _, body in peer.requests_to("login") if body["action"] == "refresh"]


def bearer_of_last_call(peer):
    return [h for path, h, _ in peer.log if "/api/" in path][-1]["Authorization"]


def let_time_pass(seconds):
    cache = APIClient._get_token.cache
    cache.expire(cache.timer() + seconds)


def closed_port_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "http://127.0.0.1:%d/sdk/" % port


# -- calls -------------------------------------------------------------------

def test_call_shapes():
    assert str(inspect.signature(APIClient)) == "(encoding='utf-8', base_url=None)"
    assert str(inspect.signature(APIClient._request)) == (
        "(self, /, _method='POST', _path='', _headers=None, _timeout=10, _timeout_retry=1, **kwargs)")


def test_call_table_names_in_order():
    assert list(APIClient.request_methods) == [name for name, _ in CALLS]


@pytest.mark.parametrize("name, timeout", CALLS)
def test_each_call_name_posts_to_its_endpoint(alice, peer, name, timeout):
    call = getattr(alice, name)
    assert call.keywords.get("_timeout") == timeout
    assert call(x=1) == {"call": name, "user": "alice", "args": {"x": 1}}
    assert peer.log[-1][0] == "/sdk/api/sdk_" + name


def test_call_sends_headers_and_pickled_arguments(alice, peer):
    reply = alice.api_usage(_timeout=5, _headers={"x-trace": "t1", "serialize-type": "1"},
                            day="20240208", n=3, blob=b"\x00\xff", extra_flag=True)
    # MessagePack text comes back as str, binary as bytes.
    assert reply == {"call": "api_usage", "user": "alice",
                     "args": {"day": "20240208", "n": 3, "blob": b"\x00\xff", "extra_flag": True}}
    headers = peer.log[-1][1]
    assert headers["x-consumer-sdk-version"] == orbisk.__version__
    assert headers["Authorization"].startswith("Bearer work-alice-")
    assert headers["x-trace"] == "t1" and headers["serialize-type"] == "1"
    assert "Content-Type" not in headers


def test_default_headers(alice, peer):
    alice.instruments()
    headers = peer.log[-1][1]
    assert headers["serialize-type"] == "0"
    # _headers=None, its shown default, adds none.
    alice.instruments(_headers=None)
    assert peer.log[-1][1] == headers


def test_caller_path_and_direct_request(alice, peer):
    assert alice.api_usage(_path="api/sdk_instruments")["call"] == "instruments"
    assert alice._request(_path="api/sdk_custom", q=1) == {"call": "custom", "user": "alice",
                                                           "args": {"q": 1}}
    assert [p for p, _, _ in peer.log[-2:]] == ["/sdk/api/sdk_instruments", "/sdk/api/sdk_custom"]


def test_positional_arguments_are_refused(alice):
    with pytest.raises(TypeError):
        alice.api_usage("20240208")


FRAME = pd.DataFrame(
    {"close": [10.5, 11.0], "volume": [100, 200], "code": ["600000.XSHG", "000001.XSHE"],
     "paused": [False, True], "at": pd.to_datetime(["2024-02-08 15:00", "2024-02-19 15:00"]),
     "held": pd.to_timedelta([1, 2], unit="D")},
    index=pd.DatetimeIndex(["2024-02-08", "2024-02-19"], name="date"))


@pytest.mark.parametrize("value", [
    FRAME,
    FRAME.set_index("code", append=True),
    FRAME["close"],
    pd.date_range("2024-01-01", periods=5, freq="D"),
    pd.Timestamp("2024-02-08 09:30"),
    pd.Timedelta(minutes=5),
    pd.to_timedelta([1, 90], unit="s"),
    pd.NaT,
    np.arange(6.0).reshape(2, 3),
    np.zeros(2, dtype=[("trade_date", "i8"), ("close", "f8")]),
    np.float64(3.25),
    {"rows": [(1, "a"), (2, "b")], "tags": {"x", "y"}, "raw": b"\x01", "none": None},
], ids=["frame", "multiindex", "series", "dateindex", "timestamp", "timedelta", "deltaindex", "nat",
        "array", "records", "scalar", "containers"])
def test_pickled_data_replies_are_accepted(alice, peer, value):
    peer.routes["sql_cache_store"] = lambda args, user: (200, pickled(value))
    got = alice.sql_cache_store(sql="select 1")
    if isinstance(value, pd.DataFrame):
        pd.testing.assert_frame_equal(got, value)
    elif isinstance(value, pd.Series):
        pd.testing.assert_series_equal(got, value)
    elif isinstance(value, pd.Index):
        pd.testing.assert_index_equal(got, value)
        assert got.freq == value.freq
    elif isinstance(value, np.ndarray):
        np.testing.assert_array_equal(got, value)
        assert got.dtype == value.dtype
    elif value is pd.NaT:
        assert got is pd.NaT
    else:
        assert got == value


class Gadget:
    """Pickles as a call of `fn` with `arg`."""

    def __init__(self, fn, arg):
        self.fn, self.arg = fn, arg

    def __reduce__(self):
        return self.fn, (self.arg,)


def test_gadget_is_live(tmp_path):
    # Proof that the crafted pickles below would run a command if loaded freely.
    marker = tmp_path / "ran"
    pickle.loads(pickle.dumps(Gadget(os.system, "touch %s" % marker)))
    assert marker.exists()


@pytest.mark.parametrize("layer", ["outer", "inner"])
@pytest.mark.parametrize("build", [
    lambda cmd: Gadget(os.system, cmd),
    lambda cmd: Gadget(eval, "__import__('os').system(%r)" % cmd),
    lambda cmd: pd.DataFrame({"a": [Gadget(os.system, cmd)]}, dtype=object),
], ids=["system", "eval", "inside-frame"])
def test_crafted_pickle_is_refused(alice, peer, tmp_path, layer, build):
    marker = tmp_path / "pwned"
    evil = pickle.dumps(build("touch %s" % marker))
    body = evil if layer == "outer" else pickle.dumps(zlib.compress(evil))
    peer.routes["download_file"] = lambda args, user: (200, body)
    with pytest.raises(pickle.UnpicklingError, match="refused to load"):
        alice.download_file(name="report.pdf")
    assert not marker.exists()


@pytest.mark.parametrize("value", [
    dt.date(2024, 2, 8), dt.datetime(2024, 2, 8, 9, 30), decimal.Decimal("1.5"),
    collections.OrderedDict(a=1),
], ids=["date", "datetime", "decimal", "ordereddict"])
def test_types_beyond_frames_arrays_and_containers_are_refused(alice, peer, value):
    peer.routes["get_fundamentals"] = lambda args, user: (200, pickled(value))
    with pytest.raises(pickle.UnpicklingError, match="refused to load"):
        alice.get_fundamentals(q="x")


class BrokenArrow:
    """Pickles as an Arrow text array whose offsets point far past its data."""

    def __reduce__(self):
        restore, (state,) = pa.array(["ab", "cd"]).__reduce__()
        kind, length, nulls, offset, buffers, children, dictionary = state
        offsets = pa.py_buffer(np.array([0, 1 << 30, (1 << 31) - 1], dtype=np.int32).tobytes())
        return restore, ((kind, length, nulls, offset, [buffers[0], offsets, buffers[2]],
                          children, dictionary),)


def test_malformed_arrow_array_is_refused(alice, peer):
    peer.routes["data_array"] = lambda args, user: (200, pickled(BrokenArrow()))
    with pytest.raises(pickle.UnpicklingError, match="malformed Arrow array"):
        alice.data_array(field="code")


@pytest.mark.parametrize("body, error", [
    (pickle.dumps(123), pickle.UnpicklingError),
    (pickle.dumps(b"not a zlib stream"), zlib.error),
    (b"plain text", pickle.UnpicklingError),
])
def test_payload_must_be_a_zlib_byte_string(alice, peer, body, error):
    peer.routes["instruments"] = lambda args, user: (200, body)
    with pytest.raises(error):
        alice.instruments()


@pytest.mark.parametrize("status, body, encoding, text", [
    (500, "服务内部错误".encode("utf-8"), "utf-8", "服务内部错误"),
    (201, b"created", "utf-8", "created"),
    (400, "参数错误".encode("gbk"), "gbk", "参数错误"),
])
def test_error_reply_raises_with_its_text(peer, root, status, body, encoding, text):
    client = APIClient(encoding=encoding, base_url=peer.url)
    client.login("alice", ACCOUNTS["alice"])
    peer.routes["run_api"] = lambda args, user: (status, body)
    with pytest.raises(APIException) as err:
        client.run_api(strategy="s1")
    assert err.value.args == (text,)


def test_logged_out_call_sends_nothing(client, peer):
    with pytest.raises(APIException) as err:
        client.instruments()
    assert err.value.args == (LOGGED_OUT,)
    assert peer.log == []


# -- time-outs ---------------------------------------------------------------

@pytest.mark.parametrize("retry, stalls, sends, answered", [
    (None, 1, 2, True),
    (None, 2, 2, False),
    (0, 1, 1, False),
    (-1, 1, 1, False),
    (3, 3, 4, True),
    (3, 4, 4, False),
])
def test_read_timeouts_are_sent_again(alice, peer, retry, stalls, sends, answered):
    hits = []
    given_up = threading.Event()

    def stalling(args, user):
        hits.append(args)
        if len(hits) <= stalls:
            given_up.wait(30)       # no reply until the client has given up
        return 200, packed("done")

    peer.routes["data_array"] = stalling
    options = {} if retry is None else {"_timeout_retry": retry}
    try:
        if answered:
            assert alice.data_array(_timeout=0.5, field="close", **options) == "done"
        else:
            with pytest.raises(requests.exceptions.ReadTimeout):
                alice.data_array(_timeout=0.5, field="close", **options)
    finally:
        given_up.set()
    # Every try sent has reached the peer once its handler has read it.
    wait_until(lambda: len(hits) >= sends)
    assert len(hits) == sends
    assert all(h == {"field": "close"} for h in hits)   # the same body every try


@pytest.mark.parametrize("reply", [
    lambda: Reply(200, chunks=trickle(10 ** 6), pause=0.05),   # a body, a byte at a time
    lambda: Reply(raw=slow_headers(), pause=0.05),            # headers that never end
], ids=["trickled-body", "trickled-headers"])
def test_the_calls_time_out_bounds_the_whole_exchange(alice, peer, reply):
    # A reply still arriving when the call's time-out is over is a read time-out,
    # sent again as one; the exchange budget (60 s) is not what ends it.
    alice.api_usage()
    hits = []
    peer.routes["data_array"] = lambda args, user: (hits.append(args), reply())[1]
    started = time.monotonic()
    with pytest.raises(requests.exceptions.ReadTimeout, match="within the time-out of 0.5 seconds"):
        alice.data_array(_timeout=0.5, field="close")
    assert time.monotonic() - started < 2.5
    wait_until(lambda: len(hits) >= 2)
    assert len(hits) == 2


def test_other_send_failures_are_not_retried(alice):
    alice.api_usage()                       # a working token is cached now
    accepted = []
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()

    def hang_up():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            accepted.append(1)
            conn.close()

    acceptor = threading.Thread(target=hang_up, daemon=True)
    acceptor.start()
    alice.base_url = "http://127.0.0.1:%d/sdk/" % listener.getsockname()[1]
    try:
        with pytest.raises(requests.exceptions.ConnectionError):
            alice.api_usage(_timeout_retry=3)
    finally:
        # Shut down (accept wakes), then close: a descriptor closed under a
        # thread about to accept on it may be the next test's listener.
        listener.shutdown(socket.SHUT_RDWR)
        acceptor.join(10)
        listener.close()
    assert accepted == [1]


# -- login, refresh, logout --------------------------------------------------

def test_login_writes_private_token_file_and_notice(client, peer, root):
    peer.notice = "系统将于周六维护"
    old = os.umask(0)
    try:
        assert client.login("alice", ACCOUNTS["alice"]) is True
    finally:
        os.umask(old)
    auth = root / "auth"
    assert client._refresh_token.startswith("login-alice-")
    assert auth.read_text() == client._refresh_token
    assert stat.S_IMODE(auth.stat().st_mode) == 0o600
    assert (root / "notice").read_text(encoding="utf-8") == "系统将于周六维护"
    assert sorted(os.listdir(root)) == ["auth", "notice"]      # no temporary file left
    path, headers, body = peer.log[0]
    assert path == "/sdk/login" and body["action"] == "login"
    assert "Authorization" not in headers and "x-consumer-sdk-version" not in headers


def test_login_replaces_a_wider_token_file(client, root):
    auth = root / "auth"
    auth.write_text("old-token")
    auth.chmod(0o644)
    client.login("alice", ACCOUNTS["alice"])
    assert stat.S_IMODE(auth.stat().st_mode) == 0o600
    assert auth.read_text() == client._refresh_token != "old-token"


def test_token_file_is_never_visible_with_wider_mode(client, root):
    # Watch the directory while logging in many times: every file that appears,
    # the temporary one included, is private from its first moment.  The logins
    # go on until the watcher has caught a temporary file at least once.
    seen, stop, caught = set(), threading.Event(), threading.Event()

    def watch():
        while not stop.is_set():
            for entry in os.scandir(root):
                try:
                    seen.add(stat.S_IMODE(entry.stat(follow_symlinks=False).st_mode))
                except FileNotFoundError:
                    continue
                if entry.name not in ("auth", "notice"):
                    caught.set()

    old = os.umask(0)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        logins, deadline = 0, time.monotonic() + 60
        while logins < 30 or (not caught.is_set() and time.monotonic() < deadline):
            client.login("alice", ACCOUNTS["alice"])
            logins += 1
    finally:
        stop.set()
        watcher.join()
        os.umask(old)
    assert caught.is_set(), "no temporary file seen in %d logins" % logins
    assert seen == {0o600}


@pytest.mark.parametrize("data, notice_after", [
    ({"token": "t1"}, "old notice"),
    ({"token": "t1", "notice": None}, "old notice"),
    ({"token": "t1", "notice": ""}, ""),
    ({"token": "t1", "notice": "新公告"}, "新公告"),
])
def test_notice_file_follows_the_reply(client, peer, root, data, notice_after):
    (root / "notice").write_text("old notice", encoding="utf-8")
    peer.login_reply = lambda body: (200, {"meta": {"code": 200, "message": "ok"}, "data": data})
    client.login("alice", ACCOUNTS["alice"])
    assert (root / "notice").read_text(encoding="utf-8") == notice_after


@pytest.mark.parametrize("reply, argument", [
    ({"meta": {"code": 401, "message": "m"}, "data": "账户已冻结"}, "账户已冻结"),
    ({"meta": {"code": 401, "message": "用户名或密码错误"}, "data": None}, "用户名或密码错误"),
    ({"meta": {"code": 401, "message": "用户名或密码错误"}, "data": ""}, "用户名或密码错误"),
    ({"meta": {"code": "200", "message": "m"}, "data": {"token": "t"}}, {"token": "t"}),
])
def test_refused_login_changes_nothing(client, peer, root, reply, argument):
    peer.login_reply = lambda body: (401, reply)
    with pytest.raises(APIException) as err:
        client.login("alice", ACCOUNTS["alice"])
    assert err.value.args == (argument,)
    assert client._refresh_token is None
    assert os.listdir(root) == []


@pytest.mark.parametrize("failure", ["refused", "not-json", "missing-key", "no-peer"])
def test_password_never_shows_in_errors_or_logs(peer, root, caplog, failure):
    password = "s3cret-Passw0rd"
    url = closed_port_url() if failure == "no-peer" else peer.url
    if failure == "not-json":
        peer.login_reply = lambda body: (200, b"<html>gateway error</html>")
    elif failure == "missing-key":
        peer.login_reply = lambda body: (200, {"meta": {"code": 200}, "data": {}})
    client = APIClient(base_url=url)
    caplog.set_level(logging.DEBUG)
    with pytest.raises(Exception) as err:
        client.login("alice", password)
    shown = "".join(traceback.format_exception(err.value)) + repr(err.value.args) + caplog.text
    assert password not in shown
    assert client.__dict__.get("_refresh_token") is None
    assert password not in repr(client.__dict__)


def echo_in_data(body, password):
    return 401, {"meta": {"code": 401, "message": "refused"},
                 "data": {"request": body, "said": ["passport " + body["passport"], "password " + password]}}


def echo_in_message(body, password):
    return 401, {"meta": {"code": 401, "message": "bad passport: %s (%s)" % (body["passport"], password)},
                 "data": None}


def echo_as_text(body, password):
    return 401, {"meta": {"code": 401, "message": "m"}, "data": "%s|%s" % (body["passport"], password)}


def echo_without_json(body, password):
    return 502, ("<html>upstream said %s for %s</html>" % (body, password)).encode()


@pytest.mark.parametrize("echo", [echo_in_data, echo_in_message, echo_as_text, echo_without_json])
def test_refusal_that_echoes_the_request_keeps_no_secret(client, peer, root, echo):
    password = "s3cret-Passw0rd"
    seen = []

    def reply(body):
        seen.append(body["passport"])
        return echo(body, password)
    peer.login_reply = reply
    with pytest.raises(Exception) as err:
        client.login("alice", password)
    [passport] = seen
    shown = ("".join(traceback.format_exception(err.value)) + str(err.value) + repr(err.value) +
             repr(err.value.args) + repr(getattr(err.value, "doc", "")))
    assert passport not in shown and password not in shown
    assert "***" in shown  # the rest of the peer's words stay
    if echo is not echo_without_json:
        assert type(err.value) is APIException
    assert client._refresh_token is None and os.listdir(root) == []


def test_refresh_reply_that_echoes_the_token_keeps_no_token(client, peer):
    client._refresh_token = "refresh-secret-123"
    peer.login_reply = lambda body: (502, ("<html>cannot refresh %s</html>" % body["passport"]).encode())
    with pytest.raises(ValueError) as err:
        client.api_usage()
    shown = "".join(traceback.format_exception(err.value)) + repr(err.value.args) + err.value.doc
    assert "refresh-secret-123" not in shown and "cannot refresh ***" in err.value.doc


@pytest.mark.parametrize("elapsed, refreshed", [(100, False), (7199, False), (7201, True)])
def test_token_is_refreshed_after_its_time_to_live(alice, peer, elapsed, refreshed):
    login_token = alice._refresh_token
    alice.api_usage()
    first = bearer_of_last_call(peer)[len("Bearer "):]
    assert refreshes(peer) == [login_token]
    let_time_pass(elapsed)
    alice.api_usage()
    if refreshed:
        # The new refresh presents the token the previous refresh returned.
        assert refreshes(peer) == [login_token, first]
        assert bearer_of_last_call(peer) != "Bearer " + first
    else:
        assert refreshes(peer) == [login_token]
        assert bearer_of_last_call(peer) == "Bearer " + first
    # The token file keeps the login's token for the next process.
    assert (open(alice._token_file).read()) == login_token


def test_refused_refresh_sends_no_call_and_tries_again(client, peer):
    client._refresh_token = "stale-token"
    for _ in range(2):
        with pytest.raises(APIException) as err:
            client.instruments()
        assert err.value.args == (REFRESH_REFUSED,)
    assert refreshes(peer) == ["stale-token", "stale-token"]
    assert client._refresh_token == "stale-token"
    assert not [p for p, _, _ in peer.log if "/api/" in p]


def test_login_drops_the_previous_accounts_token(alice, peer):
    assert alice.api_usage()["user"] == "alice"
    alice.login("bob", ACCOUNTS["bob"])
    assert alice.api_usage()["user"] == "bob"


def test_logout_forgets_the_token_within_its_time_to_live(alice, peer, root):
    (root / "notice").write_text("keep", encoding="utf-8")
    alice.api_usage()
    assert not alice.logout()
    assert not (root / "auth").exists() and (root / "notice").exists()
    peer_log_before = len(peer.log)
    with pytest.raises(APIException) as err:
        alice.api_usage()
    assert err.value.args == (LOGGED_OUT,)
    assert not alice.logout()               # no token file: still fine
    assert len(peer.log) == peer_log_before


def test_login_without_root_directory_fails_on_the_file(peer, tmp_path, monkeypatch):
    missing = tmp_path / "absent"
    monkeypatch.setattr(setting, "ROOT_PATH", str(missing))
    client = APIClient(base_url=peer.url)
    with pytest.raises(FileNotFoundError):
        client.login("alice", ACCOUNTS["alice"])
    assert client._refresh_token.startswith("login-alice-")
    assert not missing.exists()
    assert client.api_usage()["user"] == "alice"


@pytest.mark.parametrize("content", ["", "login-alice-0\n"])
def test_token_file_is_presented_exactly(peer, root, content):
    (root / "auth").write_bytes(content.encode())
    client = APIClient(base_url=peer.url)
    assert client._refresh_token == content
    with pytest.raises(APIException):
        client.instruments()
    assert refreshes(peer) == [content]


# -- attributes and base URL -------------------------------------------------

def test_private_names_are_ordinary_missing_attributes(client):
    for name in ("_repr_html_", "_ipython_display_", "_repr_mimebundle_", "__wrapped__", "_x"):
        assert not hasattr(client, name)
    with pytest.raises(AttributeError, match="_nope"):
        client._nope
    for dup in (copy.copy(client), copy.deepcopy(client)):
        assert dup is not client and dup.__dict__ == client.__dict__
    assert "APIClient" in repr(client)


def test_unknown_public_names_raise_api_exception(client):
    with pytest.raises(APIException) as err:
        client.shape
    assert err.value.args == ("该方法(shape)暂不支持.",)
    with pytest.raises(APIException):
        hasattr(client, "shape")
    with pytest.raises(APIException):
        getattr(client, "shape", None)


def test_empty_base_url_argument_takes_the_class_url(root):
    assert APIClient(base_url="").base_url == APIClient.base_url
    assert APIClient().base_url == APIClient.base_url


def test_base_url_is_joined_to_paths_as_it_stands(root):
    peer = Peer(prefix="/sdk")
    try:
        client = APIClient(base_url=peer.url)
        client.login("alice", ACCOUNTS["alice"])
        assert peer.log[0][0] == "/sdklogin"
        assert client._compose_url("api/x") == peer.url + "api/x"
    finally:
        peer.close()


def test_tl_api_reads_url_and_token_file_at_import(run_fresh, peer, tmp_path):
    token = peer.issue("alice", "login")
    home = tmp_path / "home"
    (home / ".pellix").mkdir(parents=True)
    (home / ".pellix" / "auth").write_text(token)
    got = run_fresh("""
        import json, os
        from orbisk.mod.talvo.utils.tlrpc import tl_api, APIClient
        os.environ["ORBISK_URL"] = "http://127.0.0.1:9/elsewhere/"
        reply = tl_api.api_usage(x=1)
        print(json.dumps({"base": tl_api.base_url, "cls": APIClient.base_url,
                          "later": APIClient().base_url, "reply": reply}))
    """, home, env={"ORBISK_URL": peer.url})
    assert got == {"base": peer.url, "cls": peer.url, "later": peer.url,
                   "reply": {"call": "api_usage", "user": "alice", "args": {"x": 1}}}


@pytest.mark.parametrize("env", [None, ""])
def test_tl_api_base_url_default_and_empty(run_fresh, tmp_path, monkeypatch, env):
    monkeypatch.delenv("ORBISK_URL", raising=False)
    got = run_fresh("""
        import json
        from orbisk.mod.talvo.utils.tlrpc import tl_api
        error = None
        if tl_api.base_url == "":
            try:
                tl_api.login("alice", "pw")
            except Exception as e:
                error = type(e).__name__
        print(json.dumps({"base": tl_api.base_url, "error": error}))
    """, tmp_path, env=None if env is None else {"ORBISK_URL": env})
    if env is None:
        assert got["base"].startswith("https://") and got["base"].endswith("/sdk/")
    else:
        assert got == {"base": "", "error": "MissingSchema"}


@pytest.mark.parametrize("make, reason", [
    (lambda auth: auth.mkdir(), "IsADirectoryError"),
    (lambda auth: auth.write_bytes(b"t" * (64 * 1024 + 1)), "file too large"),
    (lambda auth: auth.write_bytes(b"\xff\xfe token"), "UnicodeDecodeError"),
    (lambda auth: os.mkfifo(auth), "not a regular file"),
])
def test_unreadable_token_file_is_a_login_that_has_not_happened(run_fresh, tmp_path, make, reason):
    # The import succeeds; the client is logged out and says why when used.
    (tmp_path / ".pellix").mkdir()
    make(tmp_path / ".pellix" / "auth")
    got = run_fresh("""
        import json, traceback
        from orbisk.mod.talvo.utils.tlrpc import tl_api
        try:
            tl_api.api_usage()
        except Exception as e:
            print(json.dumps({"token": tl_api._refresh_token, "error": type(e).__name__, "args": e.args,
                              "cause": "".join(traceback.format_exception(e.__cause__))}))
    """, tmp_path)
    assert (got["token"], got["error"], got["args"]) == (None, "APIException", [LOGGED_OUT])
    assert reason in got["cause"]


def test_login_after_an_unreadable_token_file_forgets_the_reason(peer, root):
    (root / "auth").write_bytes(b"\xff")
    client = APIClient(base_url=peer.url)
    with pytest.raises(APIException) as err:
        client.api_usage()
    assert err.value.args == (LOGGED_OUT,) and isinstance(err.value.__cause__, UnicodeDecodeError)
    client.login("alice", ACCOUNTS["alice"])
    assert client.api_usage()["user"] == "alice"
    client.logout()
    with pytest.raises(APIException) as err:
        client.api_usage()
    assert err.value.__cause__ is None


# -- ordinary pandas values, pickled by the installed pandas -----------------

PANDAS_VALUES = {
    "nat": pd.NaT,
    "stamp-naive": pd.Timestamp("2024-02-08 09:30"),
    "stamp-tz": pd.Timestamp("2024-02-08 09:30", tz="Asia/Shanghai"),
    "stamp-utc": pd.Timestamp("2024-02-08 09:30", tz=dt.timezone.utc),
    "tz-index": pd.date_range("2024-01-01", periods=3, freq="D", tz="Asia/Shanghai"),
    "tz-column": pd.DataFrame({"t": pd.date_range("2024-01-01", periods=3, tz="UTC"), "x": [1.0, 2.0, 3.0]}),
    "categorical": pd.DataFrame({"c": pd.Categorical(["a", "b", "a"]), "n": [1, 2, 3]}),
    "categorical-index": pd.CategoricalIndex(["x", "y", "x"]),
    "period": pd.Period("2024-01", freq="M"),
    "period-index": pd.period_range("2024-01", periods=3, freq="M"),
    "interval": pd.Interval(0.0, 1.5, closed="left"),
    "interval-index": pd.interval_range(0, 3),
    "range-index": pd.RangeIndex(0, 10, 2, name="r"),
    "nullable-int": pd.Series([1, None, 3], dtype="Int64"),
    "nullable-float": pd.Series([1.5, None], dtype="Float64"),
    "nullable-bool": pd.Series([True, None], dtype="boolean"),
    "string": pd.Series(["a", None, "c"], dtype="string"),
    "text-column": pd.DataFrame({"code": ["600000.XSHG", "000001.XSHE"], "v": [1, 2]}),
    "multiindex": pd.MultiIndex.from_tuples([(1, "a"), (2, "b")], names=["n", "s"]),
    "object-array": np.array(["a", 1, None, 2.5], dtype=object),
    "wide-array": np.arange(4096.0).reshape(64, 64),
}


@pytest.mark.parametrize("dtype, values", [("Float64", [1.5, None]), ("Int64", [1, None]), ("UInt8", [3, None])])
def test_masked_dtype_used_by_the_sender_decodes(alice, peer, dtype, values):
    # A dtype the sender has used pickles its derived-value cache along with it.
    value = pd.Series(values, dtype=dtype)
    value.dtype.numpy_dtype, value.dtype.kind
    assert "_cache" in (value.dtype.__reduce_ex__(4)[2] or {})
    body = pickle.dumps(zlib.compress(pickle.dumps(value, protocol=4)))
    peer.routes["sql_cache_store"] = lambda args, user: (200, body)
    got = alice.sql_cache_store(sql="select 1")
    pd.testing.assert_series_equal(got, value)
    assert got.dtype.numpy_dtype == value.dtype.numpy_dtype


@pytest.mark.parametrize("protocol", [4, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("name", list(PANDAS_VALUES))
def test_installed_pandas_values_decode(alice, peer, name, protocol):
    value = PANDAS_VALUES[name]
    body = pickle.dumps(zlib.compress(pickle.dumps(value, protocol=protocol)))
    peer.routes["sql_cache_store"] = lambda args, user: (200, body)
    got = alice.sql_cache_store(sql="select 1")
    if isinstance(value, pd.DataFrame):
        pd.testing.assert_frame_equal(got, value)
    elif isinstance(value, pd.Series):
        pd.testing.assert_series_equal(got, value)
    elif isinstance(value, pd.Index):
        pd.testing.assert_index_equal(got, value, exact=True)
    elif isinstance(value, np.ndarray):
        np.testing.assert_array_equal(got, value)
        assert got.dtype == value.dtype
    elif value is pd.NaT:
        assert got is pd.NaT
    else:
        assert got == value and type(got) is type(value)
        assert getattr(got, "tz", None) == getattr(value, "tz", None)


def test_arrays_never_write_through_the_replys_bytes(alice, peer):
    # Two arrays over one byte string of the reply (the pickle memo lets a peer do
    # that): NumPy alone would make both writable views of the same memory.
    raw = b"\0" * 8 * 4096
    value = [reconstruct((1, (4096,), np.dtype("f8"), False, raw)),
             reconstruct((1, (4096,), np.dtype("f8"), False, raw)), raw]
    peer.routes["data_array"] = lambda args, user: (200, pickled(value))
    a, b, same = alice.data_array()
    a[:] = 1.0
    assert b.sum() == 0 and same == raw


# -- a hostile peer ----------------------------------------------------------

class Reduce:
    """Pickles as `fn(*args)`, with `state` for BUILD when given."""

    def __init__(self, fn, args, state=None):
        self.fn, self.args, self.state = fn, args, state

    def __reduce__(self):
        return (self.fn, self.args) if self.state is None else (self.fn, self.args, self.state)


class FrameShell(Reduce):
    @property
    def __class__(self):                 # pickle checks NEWOBJ's class against this
        return pd.DataFrame


def new_frame(mgr):
    """A DataFrame shell filled by BUILD with `mgr` as its block manager."""
    import copyreg
    return FrameShell(copyreg.__newobj__, (pd.DataFrame,), {"_mgr": mgr, "_typ": "dataframe", "_metadata": [],
                                                           "attrs": {}})


def block(values, placement):
    from pandas._libs.internals import _unpickle_block
    return Reduce(_unpickle_block, (values, placement, 2))


def manager(blocks, columns, rows):
    from pandas.core.internals.managers import BlockManager
    return Reduce(BlockManager, (tuple(blocks), [pd.Index(columns), pd.RangeIndex(rows)]))


def reconstruct(state):
    from numpy._core.multiarray import _reconstruct
    return Reduce(_reconstruct, (np.ndarray, (0,), b"b"), state)


def categorical(codes, categories):
    dtype = pd.CategoricalDtype(categories)
    real = pd.Categorical.from_codes([0], dtype=dtype)
    fn, args, state = real.__reduce__()
    # pandas 2 and 3 order the state differently: swap in the codes wherever they are.
    bad = tuple(np.asarray(codes, dtype=np.int8) if isinstance(part, np.ndarray) else part for part in state)
    return Reduce(fn, args, bad)


def raw_global(module, name, tail):
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n" + tail


# BUILD on objects the reply did not create: a pandas class, NumPy's dtype class,
# the NaT singleton; each would rewrite them for the whole process.
SET_EVIL = b"N}X\x04\x00\x00\x00evilK\x01s\x86b."
NAT_FN = pd.NaT.__reduce__()[0]


def inner(obj_or_bytes):
    data = obj_or_bytes if isinstance(obj_or_bytes, bytes) else pickle.dumps(obj_or_bytes, protocol=4)
    return pickle.dumps(zlib.compress(data))


def msgpack_array(n, item):
    """A MessagePack array of `n` copies of one encoded item."""
    return b"\xdd" + n.to_bytes(4, "big") + item * n


def gzip_bytes(data):
    import gzip
    return gzip.compress(data, compresslevel=9)


HOSTILE = [
    ("ndarray-called", lambda: (200, inner(Reduce(np.ndarray, ((64,), "u1", b"\0" * 8, 0)))),
     pickle.UnpicklingError, "call of"),
    ("ndarray-newobj", lambda: (200, inner(raw_global("numpy", "ndarray", b"K\x40\x85\x81."))),
     pickle.UnpicklingError, "new object"),
    ("object-array-from-bytes", lambda: (200, inner(reconstruct((1, (2,), np.dtype("O"), False, b"\x01" * 16)))),
     pickle.UnpicklingError, "object array"),
    ("array-short-buffer", lambda: (200, inner(reconstruct((1, (1000,), np.dtype("f8"), False, b"\0" * 16)))),
     pickle.UnpicklingError, "does not match"),
    ("object-field-struct", lambda: (200, inner(reconstruct((1, (1,), np.dtype([("p", "O"), ("q", "i8")]), False,
                                                             b"\0" * 16)))),
     pickle.UnpicklingError, "object"),
    ("build-pandas-class", lambda: (200, inner(raw_global("pandas.core.frame", "DataFrame", SET_EVIL))),
     pickle.UnpicklingError, "did not create"),
    ("build-nat", lambda: (200, inner(raw_global(NAT_FN.__module__, NAT_FN.__name__, b")R" + SET_EVIL))),
     pickle.UnpicklingError, "did not create"),
    ("build-twice", lambda: (200, inner(b"\x80\x04" + pickle.dumps(np.zeros(2), protocol=4)[2:-1]
                                        + b"(K\x01K\x02\x85cnumpy\ndtype\nX\x02\x00\x00\x00f8\x89\x88\x87R"
                                        + b"K\x03X\x01\x00\x00\x00<NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00t"
                                        + b"b\x89C\x10" + b"\0" * 16 + b"tb.")),
     pickle.UnpicklingError, "did not create"),
    ("block-outside-columns", lambda: (200, inner(new_frame(manager([block(np.zeros((1, 2)), np.array([5]))],
                                                                    ["a"], 2)))),
     pickle.UnpicklingError, "placements"),
    ("blocks-overlap", lambda: (200, inner(new_frame(manager([block(np.zeros((1, 2)), np.array([0])),
                                                              block(np.ones((1, 2)), np.array([0]))],
                                                             ["a", "b"], 2)))),
     pickle.UnpicklingError, "placements"),
    ("block-shorter-than-index", lambda: (200, inner(new_frame(manager([block(np.zeros((1, 1)), np.array([0]))],
                                                                       ["a"], 1000)))),
     pickle.UnpicklingError, "shape"),
    ("categorical-codes-outside", lambda: (200, inner(categorical([0, 7], ["a", "b"]))),
     pickle.UnpicklingError, "codes"),
    ("getattr-gadget", lambda: (200, inner(Reduce(getattr, (pd.DataFrame, "to_pickle")))),
     pickle.UnpicklingError, "getattr"),
    ("bytes-of-size", lambda: (200, pickle.dumps(Reduce(bytes, (1 << 40,)), protocol=2)),
     pickle.UnpicklingError, "byte string"),
    ("zlib-bomb", lambda: (200, pickle.dumps(zlib.compress(b"\0" * (64 << 20), 9))),
     APIException, "max_inflated_bytes"),
    ("gzip-bomb", lambda: Reply(200, [("Content-Encoding", "gzip")], gzip_bytes(b"\0" * (64 << 20))),
     APIException, "max_body_bytes"),
    ("declared-too-long", lambda: Reply(200, [("Content-Length", str(1 << 40))], b"x"),
     APIException, "max_body_bytes"),
    ("endless-body", lambda: Reply(200, chunks=endless()), APIException, "max_body_bytes"),
    ("trickled-body", lambda: Reply(200, chunks=trickle(10 ** 6), pause=0.05), APIException, "exchange budget"),
    ("trickled-headers", lambda: Reply(raw=slow_headers(), pause=0.05), APIException, "exchange budget"),
    ("unknown-encoding", lambda: Reply(200, [("Content-Encoding", "br")], b"xx"), APIException, "content encoding"),
    # MessagePack that inflates within the cap but declares far more once decoded.
    ("nil-array-bomb", lambda: (200, inner(msgpack_array(4_000_000, b"\xc0"))), APIException, "decodes beyond"),
    ("empty-map-bomb", lambda: (200, inner(msgpack_array(2_000_000, b"\x80"))), APIException, "decodes beyond"),
    ("nested-bomb", lambda: (200, inner(b"\x9f" * 8 + msgpack_array(1_000_000, b"\x90"))), APIException,
     "decodes beyond"),
    # Pickles of one-byte opcodes that each make an object.
    ("empty-dict-pickle", lambda: (200, inner(b"\x80\x04(" + b"}" * 1_000_000 + b"l.")), APIException,
     "decodes beyond"),
    ("mark-pickle", lambda: (200, inner(b"\x80\x04" + b"(" * 1_000_000 + b"N.")), APIException, "decodes beyond"),
    ("memo-pickle", lambda: (200, inner(b"\x80\x04N" + b"\x94" * 1_000_000 + b".")), APIException, "decodes beyond"),
    ("outer-layer-steps", lambda: (200, b"\x80\x04" + b"(" * 100_000 + b"C\x01x."), pickle.UnpicklingError,
     "outer layer takes more than 256 steps"),
]


@pytest.fixture
def fenced(alice, root, monkeypatch):
    """A logged-in client with small limits, and what must stay as it was."""
    monkeypatch.setattr(APIClient, "max_body_bytes", 4 << 20)
    monkeypatch.setattr(APIClient, "max_inflated_bytes", 8 << 20)
    monkeypatch.setattr(APIClient, "exchange_budget", 1.0)
    alice.api_usage()                   # a working token is cached
    before = (alice._refresh_token, (root / "auth").read_bytes(), sorted(vars(pd.DataFrame)),
              sorted(vars(pd.Index)), np.dtype("f8").byteorder, repr(pd.NaT), dict(pickle._Unpickler.dispatch))
    yield alice
    assert (alice._refresh_token, (root / "auth").read_bytes(), sorted(vars(pd.DataFrame)),
            sorted(vars(pd.Index)), np.dtype("f8").byteorder, repr(pd.NaT), dict(pickle._Unpickler.dispatch)) == before
    assert not hasattr(pd.DataFrame, "evil") and not hasattr(pd.NaT, "evil")


@pytest.mark.parametrize("name, reply, error, text", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_replies_end_in_clear_errors(fenced, peer, name, reply, error, text):
    answer = reply()  # made before the clock starts: the peer's own work is not the client's
    peer.routes["data_array"] = lambda args, user: answer
    started = time.monotonic()
    with pytest.raises(error, match=text):
        fenced.data_array(field="close")
    assert time.monotonic() - started < 3               # the budget is 1 s
    assert fenced.api_usage()["user"] == "alice"     # the client still works


def test_a_small_reply_declaring_a_huge_list_is_refused(alice, peer):
    # 130 KB on the wire, 134 MB inflated (within the cap), a 1 GiB list decoded.
    body = pickle.dumps(zlib.compress(msgpack_array(134_000_000, b"\xc0"), 9))
    assert len(body) < 200_000
    peer.routes["data_array"] = lambda args, user: (200, body)
    started = time.monotonic()
    with pytest.raises(APIException, match=r"decodes beyond max_inflated_bytes \(%d\)" % APIClient.max_inflated_bytes):
        alice.data_array()
    assert time.monotonic() - started < 5
    # What decodes within the limits still does, the same as msgpack's own.
    values = list(range(-40, 300)) * 1000 + [None, True, 1.5, "中文", b"\x00", {"k": [1, 2]}]
    peer.routes["data_array"] = lambda args, user: (200, packed(values))
    assert alice.data_array() == values


def test_pickle_itself_is_left_as_it_was(alice, peer):
    # The checked loader is pickle's own opcode loop with some opcodes replaced in
    # a copy of its table; the interpreter's table and loaders stay untouched.
    peer.routes["data_array"] = lambda args, user: (200, pickled(FRAME))
    alice.data_array()
    for loader in (pickle._Unpickler, pickle.Unpickler):
        import io
        evil = pickle.dumps(Gadget(str.upper, "ok"))
        assert loader(io.BytesIO(evil)).load() == "OK"
    assert pickle._Unpickler.dispatch[pickle.BUILD[0]] is pickle._Unpickler.load_build


def arrow_layout(alias, buffers, children=(), dictionary=None, length=2):
    """The pickled state of an Arrow array (type, length, nulls, offset, buffers,
    children, dictionary) as the reply loader meets it; a buffer given as bytes
    is an Arrow buffer of them, any other value stands as it is."""
    import pyarrow as pa
    return (Reduce(pa.lib.type_for_alias, (alias,)), length, 0, 0,
            [Reduce(pa.lib.py_buffer, (b,)) if isinstance(b, bytes) else b for b in buffers],
            list(children), dictionary)


def arrow_array(*args, **kwargs):
    import pyarrow as pa
    return Reduce(pa.lib._restore_array, (arrow_layout(*args, **kwargs),))


# Arrow's array constructors read the buffers, children and dictionary that the
# type names before anything checks them; a state of another layout would be read
# past its lists (a crash), so each is refused first.  Run in a child interpreter.
ARROW_LAYOUTS = [
    ("whole", lambda: arrow_array("large_string", [None, bytes(24), b"abc"]), "answered ['', '']"),
    ("too-few-buffers", lambda: arrow_array("large_string", [None]), "buffers are not its type's"),
    ("no-buffers", lambda: arrow_array("int64", []), "buffers are not its type's"),
    ("a-buffer-that-is-no-buffer", lambda: arrow_array("int64", [None, 7]), "no buffer"),
    ("children-of-a-flat-type",
     lambda: arrow_array("int64", [None, bytes(16)], children=[arrow_layout("int8", [None, bytes(2)])]),
     "children are not its type's"),
    ("dictionary-of-a-flat-type",
     lambda: arrow_array("int64", [None, bytes(16)], dictionary=arrow_layout("int8", [None, bytes(2)])),
     "dictionary is not its type's"),
]


def load_in_child(body):
    """The client's reply decoding of a 200 `body` in a child interpreter (what it
    refuses might crash the process): "answered <value>" or "refused: <message>"."""
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent("""
        import pickle, sys, types
        from orbisk.mod.talvo.utils.tlrpc import APIClient
        client = APIClient(base_url="http://127.0.0.1:9/sdk/")
        try:
            got = client._handle_response(types.SimpleNamespace(status_code=200, content=sys.stdin.buffer.read()))
            print("answered", getattr(got, "to_pylist", lambda: got)())
        except pickle.UnpicklingError as e:
            print("refused:", e)
    """)
    proc = subprocess.run([sys.executable, "-c", code], input=body, capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout.decode().strip()


@pytest.mark.parametrize("make, outcome", [c[1:] for c in ARROW_LAYOUTS], ids=[c[0] for c in ARROW_LAYOUTS])
def test_arrow_arrays_of_another_layout_are_refused_before_arrow_makes_them(make, outcome):
    out = load_in_child(inner(make()))
    if outcome.startswith("answered"):
        assert out == outcome
    else:
        assert out.startswith("refused: refused reply: Arrow array") and outcome in out, out


def half_made_array():
    """A pandas DatetimeArray made by its pickle's function and left without its
    state: its repr would read values it has not got."""
    import struct
    checksum = pd.array(pd.to_datetime(["2020-01-01"])).__reduce__()[1][1]
    return raw_global("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked",
                      raw_global("pandas.arrays", "DatetimeArray", b"J" + struct.pack("<i", checksum) + b"N\x87R"))


# A refusal names what it refuses by its class, never by its repr.
@pytest.mark.parametrize("tail, text", [
    (b")R.", "call of a DatetimeArray object"),
    (b")\x81.", "new object of a DatetimeArray object"),
], ids=["called", "instantiated"])
def test_a_half_made_object_is_refused_by_its_class(tail, text):
    assert load_in_child(inner(b"\x80\x02" + half_made_array() + tail)) == "refused: refused reply: " + text


# dtype states of another shape than NumPy's own: its reader takes the parts it
# expects without looking (a missing unit, a number for the sub-array crash it).
DTYPE_STATES = [
    ("date-time-without-its-unit", "M8", (4, "<", None, None, None, -1, -1, 0),
     "date-time dtype state without its unit"),
    ("time-span-without-its-unit", "m8", (4, "<", None, None, None, -1, -1, 0),
     "date-time dtype state without its unit"),
    ("six-items", "i8", (3, "<", 20046, -1, -1, 0), "bad dtype state"),
    ("a-number-for-the-sub-array", "i8", (3, "<", 20046, None, None, -1, -1, 0), "bad dtype sub-array"),
    ("fields-without-names", "V8", (3, "|", None, None, {"a": (np.dtype("i4"), 0)}, 8, 1, 16), "bad dtype fields"),
    ("a-field-that-is-no-dtype", "V8", (3, "|", None, ("a",), {"a": (5, 0)}, 8, 1, 16), "bad dtype fields"),
]


@pytest.mark.parametrize("alias, state, text", [c[1:] for c in DTYPE_STATES], ids=[c[0] for c in DTYPE_STATES])
def test_dtype_states_of_another_shape_are_refused(alias, state, text):
    dtype = Reduce(np.dtype, (alias, False, True), state)
    assert load_in_child(inner(dtype)) == "refused: refused reply: " + text


def field_outside_its_item():
    """A two-field structured dtype whose first field NumPy's state places past
    the 16 bytes of its item (NumPy reads it there when it copies the array)."""
    real = np.dtype([("d", "i8"), ("c", "f8")])
    fn, args, state = real.__reduce__()
    fields = dict(state[4], d=(np.dtype("i8"), 255))
    return Reduce(fn, args, state[:4] + (fields,) + state[5:])


@pytest.mark.parametrize("array", [
    lambda: Reduce(_frombuffer, (bytes(32), field_outside_its_item(), (2,), "C")),
    lambda: reconstruct((1, (2,), field_outside_its_item(), False, bytes(32))),
], ids=["protocol-5-buffer", "array-state"])
def test_arrays_of_a_dtype_whose_field_lies_outside_its_item_are_refused(array):
    assert load_in_child(inner(array())) == "refused: refused reply: dtype field outside its item"


@pytest.mark.parametrize("dtype", [np.dtype("M8[ns]"), np.dtype("m8[s]"), np.dtype([("a", "i4"), ("b", "f8")]),
                                   np.dtype(("i4", (2, 3))), np.dtype(">f4")], ids=str)
def test_dtype_states_as_numpy_writes_them_are_answered(dtype):
    fn, args, state = dtype.__reduce__()
    assert load_in_child(inner(Reduce(fn, args, state))) == "answered %s" % dtype


def test_limits_are_class_attributes_with_sensible_defaults():
    assert 30 <= APIClient.exchange_budget <= 300
    assert (64 << 20) <= APIClient.max_body_bytes <= APIClient.max_inflated_bytes <= (2 << 30)


@pytest.fixture
def elsewhere():
    p = Peer()
    yield p
    p.close()


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("stage", ["login", "refresh", "call"])
def test_redirects_leave_no_origin(client, peer, elsewhere, root, status, stage):
    target = {"port": elsewhere.url + "login", "scheme": peer.url.replace("http://", "https://") + "login"}
    for where in target.values():
        if stage == "call":
            client.login("alice", ACCOUNTS["alice"])
            client.api_usage()
            peer.routes["data_array"] = lambda args, user: redirect(where, status)
            action = lambda: client.data_array(x=1)
        else:
            token = peer.issue("alice", "login")
            if stage == "refresh":
                client._refresh_token = token
                APIClient._get_token.cache_clear()
            peer.login_reply = lambda body: redirect(where, status)
            action = (lambda: client.login("alice", "s3cret")) if stage == "login" else (lambda: client.api_usage())
        with pytest.raises(APIException, match="another origin"):
            action()
        peer.login_reply = None
    assert elsewhere.log == []


def test_same_origin_redirect_is_followed(alice, peer):
    alice.api_usage()
    peer.routes["data_array"] = lambda args, user: redirect(peer.url + "api/sdk_instruments", 307)
    assert alice.data_array(x=1) == {"call": "instruments", "user": "alice", "args": {"x": 1}}


def frames_of(exc):
    seen = []
    while exc is not None:
        tb = exc.__traceback__
        while tb is not None:
            seen.append(tb.tb_frame)
            tb = tb.tb_next
        exc = exc.__context__ or exc.__cause__
    return seen


def test_a_failure_keeps_its_frames_without_their_variables(root):
    # What the caller sees of a failure inside the HTTP library: the whole
    # traceback, down to the frame that raised, on every interpreter.
    client = APIClient(base_url=closed_port_url())
    with pytest.raises(requests.exceptions.ConnectionError) as err:
        client.login("alice", "s3cret-Passw0rd")
    exc = err.value
    text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    assert text.startswith("Traceback (most recent call last)")
    assert os.path.join("requests", "adapters.py") in text and ", in send" in text
    inner = [f for f in frames_of(exc) if f.f_code.co_filename != __file__]
    assert len(inner) >= 2 and all(not f.f_locals for f in inner)


@pytest.mark.parametrize("failure", ["no-peer", "not-json", "call-timeout"])
def test_failures_carry_no_request(peer, root, failure):
    password = "s3cret-Passw0rd"
    client = APIClient(base_url=closed_port_url() if failure == "no-peer" else peer.url)
    if failure == "not-json":
        peer.login_reply = lambda body: (200, b"<html>gateway error</html>")
    secret = password
    if failure == "call-timeout":
        client.login("alice", ACCOUNTS["alice"])
        client.api_usage()
        secret = client._get_token()
        peer.routes["data_array"] = lambda args, user: (time.sleep(1.0), (200, packed(1)))[1]
        action = lambda: client.data_array(_timeout=0.2, _timeout_retry=0)
    else:
        action = lambda: client.login("alice", password)
    with pytest.raises(Exception) as err:
        action()
    exc = err.value
    assert getattr(exc, "request", None) is None and getattr(exc, "response", None) is None
    for frame in frames_of(exc):
        if frame.f_code.co_filename == __file__:
            continue                             # this test's own variables
        for value in frame.f_locals.values():
            if value is client or isinstance(value, (pytest.ExceptionInfo,)):
                continue
            assert secret not in repr(value)[:100000]


def test_files_are_utf8_under_the_c_locale(run_fresh, peer, tmp_path):
    home = tmp_path / "home"
    (home / ".pellix").mkdir(parents=True)
    peer.notice = "系统将于周六维护"
    got = run_fresh("""
        import json, locale, os
        from orbisk.mod.talvo.utils.tlrpc import APIClient
        client = APIClient(base_url=os.environ["PEER"])
        client.login("alice", "pw-alice-7")
        again = APIClient(base_url=os.environ["PEER"])
        print(json.dumps({"enc": locale.getpreferredencoding(False), "token": again._refresh_token,
                          "mine": client._refresh_token}))
    """, home, env={"LC_ALL": "C", "LANG": "C", "PYTHONCOERCECLOCALE": "0", "PYTHONUTF8": "0", "PEER": peer.url})
    assert got["enc"].upper() in ("ANSI_X3.4-1968", "ASCII", "US-ASCII")
    assert got["token"] == got["mine"]
    assert (home / ".pellix" / "notice").read_bytes() == "系统将于周六维护".encode("utf-8")


def test_failed_notice_leaves_the_token_file(client, peer, root):
    (root / "auth").write_text("old-token")
    peer.notice = "\ud800"                   # JSON may carry a lone surrogate; it is no UTF-8
    with pytest.raises(UnicodeEncodeError):
        client.login("alice", ACCOUNTS["alice"])
    assert (root / "auth").read_text() == "old-token"


@pytest.mark.parametrize("kind", ["fifo", "too-large", "directory"])
def test_token_file_must_be_a_small_regular_file(root, kind):
    auth = root / "auth"
    if kind == "fifo":
        os.mkfifo(auth)
    elif kind == "too-large":
        auth.write_text("t" * (1 << 20))
    else:
        auth.mkdir()
    client = APIClient()  # never waits on a FIFO, never reads past the cap
    assert client._refresh_token is None
    with pytest.raises(APIException) as err:
        client.api_usage()
    assert err.value.args == (LOGGED_OUT,) and isinstance(err.value.__cause__, OSError)


CONTAINERS = {"rows": [(1, "a"), (2, "b")], "tags": {"x"}, "frozen": frozenset({1}), "raw": b"\x00\xff",
              "big": 2 ** 70, "neg": -5, "f": 1.5, "none": None, "nested": [[1], {"k": (True, False)}],
              "text": "中文\ud800", "empty": ((), [], {}, b"", "")}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_pickle_protocol_decodes(alice, peer, protocol):
    value = dict(CONTAINERS, arr=np.arange(3.0), rec=np.zeros(2, dtype=[("a", "i8"), ("b", "f8")]))
    body = pickle.dumps(zlib.compress(pickle.dumps(value, protocol=protocol)))
    peer.routes["data_array"] = lambda args, user: (200, body)
    got = alice.data_array()
    arr, rec = got.pop("arr"), got.pop("rec")
    assert got == CONTAINERS
    np.testing.assert_array_equal(arr, value["arr"])
    assert rec.dtype == value["rec"].dtype and rec.tobytes() == value["rec"].tobytes()


@pytest.mark.parametrize("data, text", [
    (b"\x80\x04K\x01", "EOFError"),                          # no STOP
    (b"h\x05.", "Memo value not found"),
    (b"a.", "underflow"),
    (b"K\x01K\x02a.", "APPEND to a int"),
    (b"\x8f(K\x01\x90K\x02K\x03s.", "SETITEM on a set"),
    (b"}(K\x01u.", "odd number"),
    (b"\x8d" + (1 << 62).to_bytes(8, "little") + b"ab.", "truncated"),
    (b"r\x00\x00\x00\x00.", "underflow"),
    (b"1.", "MARK"),
    (b"\xff.", "invalid load key"),
    (b"\x80\x09.", "protocol"),
    (b"](K\x01\x90.", "ADDITEMS to a list"),
])
def test_damaged_pickles_are_unpickling_errors(alice, peer, data, text):
    peer.routes["data_array"] = lambda args, user: (200, pickle.dumps(zlib.compress(data)))
    with pytest.raises(pickle.UnpicklingError, match=text):
        alice.data_array()


# -- what a MessagePack reply makes once decoded --------------------------------

def made_by_decoding(value):
    """The bytes of the objects in `value` that decoding made: each object once,
    by sys.getsizeof, the interpreter's shared ones (None, booleans, ints of
    -5..256, empty and one-character texts and byte strings) left out."""
    import sys
    import msgpack

    def shared(o):
        if o is None or type(o) is bool:
            return True
        if type(o) is int:
            return -5 <= o <= 256
        return type(o) in (str, bytes) and (not o or (len(o) == 1 and (type(o) is bytes or ord(o) < 256)))

    seen, total, todo = set(), 0, [value]
    while todo:
        o = todo.pop()
        if shared(o) or id(o) in seen:
            continue
        seen.add(id(o))
        total += sys.getsizeof(o)
        if isinstance(o, list):
            todo.extend(o)
        elif isinstance(o, dict):
            todo.extend(o)
            todo.extend(o.values())
        elif isinstance(o, msgpack.ExtType):
            todo.append(o.data)
        elif isinstance(o, msgpack.Timestamp):
            todo.extend([o.seconds, o.nanoseconds])
    return total


def charged_for(content):
    """The decoded size the client charges a reply inflating to `content`: the
    least max_inflated_bytes under which it is decoded."""
    import types
    client = APIClient(base_url="http://127.0.0.1:9/sdk/")
    reply = types.SimpleNamespace(status_code=200, content=pickle.dumps(zlib.compress(content)))
    low, high = len(content), 1 << 40
    while low < high:
        client.max_inflated_bytes = (low + high) // 2
        try:
            client._handle_response(reply)
            high = client.max_inflated_bytes
        except APIException as e:
            assert "decodes beyond" in str(e)
            low = client.max_inflated_bytes + 1
    client.max_inflated_bytes = low
    return low, client._handle_response(reply)


def unique_keys(n, prefix):
    return {"%s%06d" % (prefix, i): None for i in range(n)}


COST_CASES = [
    # (what, MessagePack of one item, copies in a list)
    ("-6 as a fixint", b"\xfa", 3000),
    ("-32 as a fixint", b"\xe0", 3000),
    ("-100 as int8", b"\xd0\x9c", 3000),
    ("-5 as int8", b"\xd0\xfb", 3000),
    ("256 as uint16", b"\xcd\x01\x00", 3000),
    ("257 as uint16", b"\xcd\x01\x01", 3000),
    ("2^40 as uint64", b"\xcf" + (2**40).to_bytes(8, "big"), 2000),
    ("2^63 as uint64", b"\xcf" + (2**63).to_bytes(8, "big"), 2000),
    ("-2^62 as int64", b"\xd3" + (-2**62).to_bytes(8, "big", signed=True), 2000),
    ("None", b"\xc0", 3000),
    ("float32", b"\xca\x3f\xc0\x00\x00", 2000),
    ("float64", b"\xcb" + bytes(8), 2000),
    ("ASCII text", None, ("abcdefgh", 1000)),
    ("Latin-1 text", None, ("caf\u00e9s", 1000)),
    ("CJK text", None, ("\u4e2d\u6587\u884c\u60c5", 1000)),
    ("text beyond U+FFFF", None, ("\U0001f600x", 1000)),
    ("one-character texts", None, ("\u00e9", 1000)),
    ("bytes", None, (b"\x00\x01\x02\x03\x04", 1000)),
    ("one-byte bytes", None, (b"\x07", 1000)),
    ("extension", None, ("ext", 1000)),
    ("time stamp", None, ("timestamp", 1000)),
    ("empty lists", b"\x90", 2000),
    ("empty dicts", b"\x80", 2000),
    ("dicts of records with the same keys", None, ({"open_x": 1.5, "close_x": -7, "name_x": "600000.XSHG"}, 500)),
    ("a dict of 5 keys", None, (unique_keys(5, "a"), 1)),
    ("a dict of 6 keys", None, (unique_keys(6, "b"), 1)),
    ("a dict of 1000 keys", None, (unique_keys(1000, "c"), 1)),
    ("a dict of 70000 keys", None, (unique_keys(70000, "d"), 1)),
]


@pytest.mark.parametrize("what, item, copies", COST_CASES, ids=[c[0] for c in COST_CASES])
def test_the_decoded_size_charged_is_what_msgpack_makes(what, item, copies):
    import sys
    import msgpack
    if item is None:
        value, copies = copies
        value = {"ext": msgpack.ExtType(5, b"xyz12"), "timestamp": msgpack.Timestamp(1 << 31, 999)}.get(value, value) \
            if isinstance(value, str) else value
        item = msgpack.packb(value, use_bin_type=True)
    content = b"\xdd" + copies.to_bytes(4, "big") + item * copies
    charged, decoded = charged_for(content)
    assert decoded == msgpack.unpackb(content, raw=False)
    made = made_by_decoding(decoded)
    if "dict" in what and sys.version_info[:2] != (3, 11):
        # The sizes charged are 3.11's, whose tables of text keys hold smaller entries.
        assert charged <= made
    else:
        assert charged == made


def test_a_reply_of_one_byte_ints_that_each_make_an_object_is_refused_undecoded(alice, peer, monkeypatch):
    import msgpack
    # 60 million -32s: 60 MB inflated (within the default cap), 2 GB once decoded.
    body = pickle.dumps(zlib.compress(msgpack_array(60_000_000, b"\xe0"), 9))
    assert len(body) < 100_000
    peer.routes["data_array"] = lambda args, user: (200, body)
    decoded = []
    monkeypatch.setattr(msgpack, "unpackb", lambda *a, **k: decoded.append(a))
    with pytest.raises(APIException, match=r"decodes beyond max_inflated_bytes \(%d\)" % APIClient.max_inflated_bytes):
        alice.data_array()
    assert decoded == []


OUT_OF_MEMORY = """
import json, pickle, resource, sys, types, zlib
from orbisk.mod.talvo.utils.tlrpc import APIClient
content = open(sys.argv[1], "rb").read()
client = APIClient(base_url="http://127.0.0.1:9/sdk/")
client.max_inflated_bytes = 1 << 40      # the decoded size is not what stops it here
reply = types.SimpleNamespace(status_code=200, content=pickle.dumps(zlib.compress(content)))
import msgpack, numpy, pandas            # loaded before the limit: only the reply is left to fail
vm = [int(line.split()[1]) << 10 for line in open("/proc/self/status") if line.startswith("VmSize:")][0]
resource.setrlimit(resource.RLIMIT_AS, (vm + (256 << 20), resource.RLIM_INFINITY))
try:
    client._handle_response(reply)
    out = ["decoded"]
except BaseException as e:
    out = [type(e).__name__, str(e)[:200]]
print(json.dumps(out))
"""


@pytest.mark.parametrize("layer, content", [
    # A list of 60 million slots: more than the address space left.
    ("msgpack", lambda: msgpack_array(60_000_000, b"\xe0")),
    # A pickle of ten million empty dicts: 10 MB inflated (which fits), 640 MB once loaded.
    ("pickle", lambda: b"\x80\x04(" + b"}" * 10_000_000 + b"l."),
])
def test_memory_running_out_while_decoding_is_a_memory_error(tmp_path, layer, content):
    import json
    import subprocess
    import sys
    path = tmp_path / "content"
    path.write_bytes(content())
    proc = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, str(path)], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1])[0] == "MemoryError"
