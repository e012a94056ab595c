"""The futures gateway client against loopback peers: the two HTTP lists and
the gateway of tests/gateway_peer.py, the platform of tests/platform_peer.py."""
import base64
import inspect
import logging
import platform as platform_module
import random
import threading
import time
import types
import uuid
import xml.etree.ElementTree as ET

import pytest
import requests
from Crypto.Cipher import DES

import orbisk
from gateway_peer import (PASSWORD_KEY, GatewayPeer, SiteService, Stream, broker_xml, ok, protoc_modules,
                          self_signed_certificate, site_reply, trade_api_route)
from platform_peer import ACCOUNTS as PLATFORM_ACCOUNTS
from platform_peer import Peer, Reply, endless, packed, slow_headers, trickle
from orbisk.mod.talvo import setting
from orbisk.mod.talvo.utils import paths
from orbisk.mod.talvo.utils.tlrpc import APIClient
from orbisk.mod.tradeapi.ctp import datacollect
from orbisk.mod.tradeapi.sdk import client as base_client
from orbisk.mod.tradeapi.sdk import futgate_client
from orbisk.mod.tradeapi.sdk.common.encryption import EncryptionBase64, EncryptionDesBase64
from orbisk.mod.tradeapi.sdk.futgate_client import GatewayClient
from orbisk.utils.exception import APIException
from orbisk.utils.logger import system_log, user_log

USER = "u-20230817"
AUTH_CODE = b"AC-7f31-broker-auth"
ACCOUNT, PASSWORD, INVESTOR_KEY = "8801234", "trade-pw-1", 1234567
BROKERS = [{"qsname": "宏源期货", "qsid": "1021", "wtid": "7", "addr": "x"},
           {"qsname": "中信期货", "qsid": "1003", "wtid": "2"}]
NO_SITES = "该券商无可用站点!"


@pytest.fixture(scope="module")
def messages(tmp_path_factory):
    return protoc_modules(tmp_path_factory.mktemp("protoc"))


@pytest.fixture
def sites(monkeypatch):
    service = SiteService()
    service.broker_list = broker_xml(*BROKERS)
    monkeypatch.setattr(GatewayClient, "qs_info_url", service.list_url)
    monkeypatch.setattr(GatewayClient, "qs_site_url", service.site_url)
    monkeypatch.setattr(GatewayClient, "_qs_info", {})
    yield service
    service.close()


@pytest.fixture
def gateway(messages, sites):
    peer = GatewayPeer(messages, {ACCOUNT: (PASSWORD, INVESTOR_KEY)}, AUTH_CODE)
    for broker in BROKERS:
        sites.sites[broker["qsid"]] = site_reply({"电信": [{"ip": "127.0.0.1", "port": peer.port}]})
    yield peer
    peer.close()


@pytest.fixture
def platform(monkeypatch, tmp_path, empty_token_cache):
    peer = Peer()
    root = tmp_path / "root"
    root.mkdir()
    monkeypatch.setattr(setting, "ROOT_PATH", str(root))
    api = APIClient(base_url=peer.url)
    api.login("alice", PLATFORM_ACCOUNTS["alice"])
    peer.calls = []
    peer.routes["trade_api"] = trade_api_route(AUTH_CODE, USER, orbisk.__version__, calls=peer.calls)
    monkeypatch.setattr(futgate_client, "tl_api", api)
    monkeypatch.setattr(paths.User, "user_id", USER)
    yield peer
    peer.close()


@pytest.fixture
def client(gateway, platform):
    return GatewayClient("宏源期货", ACCOUNT, PASSWORD)


def des_decode(text, key=PASSWORD_KEY):
    plain = DES.new(key.encode(), DES.MODE_ECB).decrypt(base64.b64decode(text))
    return plain[:-plain[-1]]


# ---------------------------------------------------------------------------
# Login.

def test_login(gateway, platform, caplog):
    caplog.set_level(logging.INFO, logger=user_log.name)
    c = GatewayClient(broker_id="宏源期货", account_id=ACCOUNT, password=PASSWORD)
    assert list(vars(c))[:8] == ["broker_id", "account_id", "password", "logger", "system_info",
                                 "_investor_key", "_channel_key", "_service_type"]
    assert (c.broker_id, c.account_id, c.logger) == ("宏源期货", ACCOUNT, system_log)
    assert isinstance(c.password, str) and des_decode(c.password) == PASSWORD.encode("utf-8")
    assert c.system_info == GatewayClient.get_system_info()
    assert c.qsinfo == BROKERS[0] and list(c.site.items()) == [("ip", "127.0.0.1"), ("port", gateway.port)]
    assert (c._investor_key, c._channel_key, c._service_type) == (INVESTOR_KEY, "12345", 2 ** 23)
    assert platform.calls == [{"atype": "futures"}]

    steps = [(name, m) for name, m in gateway.handshakes]
    assert [name for name, _ in steps] == ["ProtocolConfirmReq", "ProtocolAuthReq", "ClientAuthReq", "UserAuthReq"]
    assert steps[2][1].auth_code == AUTH_CODE.decode()
    assert (steps[3][1].client_id, steps[3][1].version) == (USER, "orbisk")
    meta, args = gateway.requests[0]
    assert meta == {"service_name": "rpc.account", "method_name": "login", "stream": False}
    assert list(args) == ["client_id", "qsid", "wtid", "login"]
    assert (args["client_id"], args["qsid"], args["wtid"]) == (USER, "1021", "7")
    assert args["login"] == {"investor_id": ACCOUNT, "trade_password": c.password,
                             "collect_info": c.system_info["collect_info"],
                             "client_info": c.system_info["client_info"], "is_auto_confirm": True}
    assert list(args["login"]) == ["investor_id", "trade_password", "collect_info", "client_info", "is_auto_confirm"]
    assert [r.getMessage() for r in caplog.records if r.name == user_log.name] == ["登录券商[宏源期货]账号[8801234]成功"]
    assert PASSWORD not in caplog.text


@pytest.mark.parametrize("key, channel, service", [
    (1234567, "12345", 2 ** 23),
    (1234, "12", 2 ** 2),
    (1999999, "19999", 2 ** 99),
    (100000099, "1000000", 1),
])
def test_keys_from_the_investor_key(gateway, platform, key, channel, service):
    gateway.accounts[ACCOUNT] = (PASSWORD, key)
    c = GatewayClient("宏源期货", ACCOUNT, PASSWORD)
    assert (c._investor_key, c._channel_key, c._service_type) == (key, channel, service)
    assert type(c._service_type) is int


def refuse_login(code, text):
    return lambda gateway, platform, sites: setattr(gateway, "login_reply", lambda args: (code, text, None))


@pytest.mark.parametrize("arrange, broker, error, text", [
    (lambda g, p, s: g.accounts.update({ACCOUNT: ("other", INVESTOR_KEY)}), "宏源期货", ValueError,
     "登录失败: 资金账号或密码错误"),                                        # the gateway checks the password
    (refuse_login(3, "账户已冻结"), "宏源期货", ValueError, "登录失败: 账户已冻结"),
    (lambda g, p, s: setattr(g, "login_reply", lambda args: (0, "", {"login": {}})), "宏源期货", KeyError,
     "investor_key"),
    (lambda g, p, s: setattr(g, "login_reply", lambda args: (0, "", {"login": {"investor_key": 999}})), "宏源期货",
     ValueError, "invalid literal"),
    (None, "Zzz", ValueError, "未匹配到支持的券商: Zzz"),
    (lambda g, p, s: s.sites.update({"1021": site_reply(code=1)}), "宏源期货", ValueError, NO_SITES),
    (lambda g, p, s: p.routes.update(trade_api=lambda args, user: (500, "授权服务不可用".encode())), "宏源期货",
     APIException, "授权服务不可用"),
    (lambda g, p, s: p.routes.update(trade_api=trade_api_route(b"other code", USER, orbisk.__version__)), "宏源期货",
     base_client.GatewayError, "client authentication refused"),
])
def test_login_failures(gateway, platform, sites, arrange, broker, error, text):
    if arrange is not None:
        arrange(gateway, platform, sites)
    with pytest.raises(error) as info:
        GatewayClient(broker, ACCOUNT, PASSWORD)
    assert text in str(info.value)
    if broker == "Zzz":
        assert gateway.handshakes == []


def test_authorisation_reply_needs_exp(gateway, platform, sites):
    platform.routes["trade_api"] = lambda args, user: (200, packed({"data": "7B7D"}))
    with pytest.raises(KeyError):
        GatewayClient("宏源期货", ACCOUNT, PASSWORD)


def test_make_session_passes_keywords_on(client):
    session = client._make_session(timeout=7)
    assert isinstance(session, base_client.GatewaySession) and session.timeout == 7
    assert session is not client._session
    session.close()
    with pytest.raises(TypeError):
        client._make_session(begin=b"\x01")
    with pytest.raises(TypeError):
        client._make_session(1)


# ---------------------------------------------------------------------------
# Trader calls and replies.

def test_call_rpc(client, gateway):
    gateway.trader["query_asset"] = lambda args, meta: ok({"balance": 1000.5})
    gateway.trader["cancel_order"] = lambda args, meta: (7, "订单不存在", {"order": {"order_no": args["order_no"]}})
    gateway.trader["query_position"] = lambda args, meta: Stream([ok({"row": i}) for i in range(3)])
    del gateway.requests[:]

    meta, data = client.call_rpc("query_asset")
    assert (meta.error_code, meta.error_text, data) == (0, b"", {"balance": 1000.5})
    assert client.call_rpc("cancel_order", {"order_no": "42"})[0].error_text == "订单不存在".encode()
    client.call_rpc("cancel_order", {"investor_key": 5, "order_no": "43"})
    client.call_rpc(method_name="query_asset", args={}, stream=False, service_name="rpc.trader.futures")
    client.call_rpc("query_asset")
    rows = client.call_rpc("query_position", stream=True)
    assert [(m.error_code, d) for m, d in rows] == [(0, {"row": 0}), (0, {"row": 1}), (0, {"row": 2})]
    client.call_rpc("ping", service_name="rpc.other")

    sent = gateway.requests
    keys = {"channel_key": "12345", "service_type": 2 ** 23}
    assert sent[0] == (dict(service_name="rpc.trader.futures", method_name="query_asset", stream=False, **keys),
                       {"investor_key": INVESTOR_KEY})
    assert [list(args.items()) for _, args in sent[1:5]] == [
        [("investor_key", INVESTOR_KEY), ("order_no", "42")],
        [("investor_key", 5), ("order_no", "43")],
        [("investor_key", INVESTOR_KEY)],
        [("investor_key", INVESTOR_KEY)]]
    assert sent[5][0]["stream"] is True and sent[6][0]["service_name"] == "rpc.other"


def test_call_rpc_hands_on_the_base_result(client, monkeypatch):
    seen = []

    def call_rpc_json(self, *args, **kwargs):
        seen.append((args[:2] + (dict(args[2]),), kwargs))
        args[2]["changed"] = True      # the shared default must not see this
        return "as it came"

    monkeypatch.setattr(base_client.GatewayClient, "call_rpc_json", call_rpc_json)
    assert client.call_rpc("query_order") == "as it came"
    assert client.call_rpc("query_order", stream=True) == "as it came"
    assert seen[1] == (("rpc.trader.futures", "query_order", {"investor_key": INVESTOR_KEY}),
                       {"stream": True, "channel_key": "12345", "service_type": 2 ** 23})
    # None for args, as the signature shows it, is the default: the login's keys alone.
    assert client.call_rpc("query_order", None) == "as it came"
    assert seen[2][0] == ("rpc.trader.futures", "query_order", {"investor_key": INVESTOR_KEY})
    assert list(seen[1][1]) == ["stream", "channel_key", "service_type"]


@pytest.mark.parametrize("code, text, success", [(0, b"", True), (0, "成功".encode(), True), (3, "资金不足".encode(), False),
                                                  (-1, b"", False), (0.0, b"x", True)])
def test_make_return(client, code, text, success):
    result = object()
    got = client.make_return(types.SimpleNamespace(error_code=code, error_text=text), result)
    assert list(got.items()) == [("success", success), ("msg", text.decode("utf-8")), ("result", result)]
    assert client.make_return(meta=types.SimpleNamespace(error_code=code, error_text=text), result=None)["result"] is None


@pytest.mark.parametrize("meta, error", [(object(), AttributeError),
                                         (types.SimpleNamespace(error_code=0, error_text=b"\xff"), UnicodeDecodeError)])
def test_make_return_errors(client, meta, error):
    with pytest.raises(error):
        client.make_return(meta, None)


# ---------------------------------------------------------------------------
# Discovery.

def test_broker_list_is_cached_once_filled(sites):
    first = GatewayClient.get_qs_info()
    assert first == {b["qsname"]: b for b in BROKERS}
    assert list(first["宏源期货"]) == ["qsname", "qsid", "wtid", "addr"]
    assert GatewayClient.get_qs_info() is first and GatewayClient._qs_info is first
    assert len(sites.list_fetches()) == 1


@pytest.mark.parametrize("document", [broker_xml(), b"<root/>", broker_xml({"qsid": "9", "wtid": "1"})])
def test_a_list_without_named_brokers_leaves_the_cache_empty(sites, document, caplog):
    sites.broker_list = document
    assert GatewayClient.get_qs_info() == {} and GatewayClient.get_qs_info() == {}
    assert len(sites.list_fetches()) == 2
    sites.broker_list = broker_xml(*BROKERS)
    assert list(GatewayClient.get_qs_info()) == ["宏源期货", "中信期货"]


def test_unnamed_brokers_are_left_out_and_logged(sites, caplog):
    caplog.set_level(logging.WARNING, logger=system_log.name)
    sites.broker_list = broker_xml({"qsid": "9", "wtid": "1"}, BROKERS[1], {"qsname": "宏源期货", "qsid": "1"},
                                   {"qsname": "宏源期货", "qsid": "2", "wtid": "3"}, tag="any")
    got = GatewayClient.get_qs_info()
    assert got == {"中信期货": BROKERS[1], "宏源期货": {"qsname": "宏源期货", "qsid": "2", "wtid": "3"}}   # the last one kept
    events = [r for r in caplog.records if r.name == system_log.name]
    assert len(events) == 1 and events[0].broker == {"qsid": "9", "wtid": "1"}


@pytest.mark.parametrize("document, error", [(b"<brokers><broker qsname='a'></brokers>", ET.ParseError),
                                             (b"\xff\xfe<x/>", UnicodeDecodeError)])
def test_a_broken_list_raises_and_the_cache_stays_empty(sites, document, error):
    sites.broker_list = document
    with pytest.raises(error):
        GatewayClient.get_qs_info()
    assert GatewayClient._qs_info == {}


@pytest.mark.parametrize("reply, message", [
    (Reply(200, [("Content-Length", "2000")], chunks=trickle(2000)), "within"),     # a body that trickles
    (Reply(200, [("Content-Length", "10")], chunks=[None] * 40, pause=0.05), None),   # headers, then silence
    (Reply(200, body=b"<r>" + b"<b qsname='x' qsid='1'/>" * 3000 + b"</r>"), "max_body_bytes"),
    (Reply(200, chunks=[b"<r>"] + [b"<b qsname='x' qsid='1'/>" * 100] * 30 + [b"</r>"]), "max_body_bytes"),
])
def test_a_slow_or_oversized_list_raises_and_the_cache_stays_empty(sites, monkeypatch, reply, message):
    monkeypatch.setattr(GatewayClient, "exchange_budget", 0.6)
    monkeypatch.setattr(GatewayClient, "max_body_bytes", 50000)
    sites.broker_list = reply
    error = ValueError if message == "max_body_bytes" else requests.exceptions.Timeout
    with pytest.raises(error, match=message):
        GatewayClient.get_qs_info()
    assert GatewayClient._qs_info == {}


def test_a_redirect_is_followed_without_reading_its_body(sites, monkeypatch):
    monkeypatch.setattr(GatewayClient, "exchange_budget", 5)
    sites.paths["/moved.xml"] = broker_xml(*BROKERS)
    sites.broker_list = Reply(307, [("Location", sites.origin + "/moved.xml")], chunks=endless())
    assert list(GatewayClient.get_qs_info()) == ["宏源期货", "中信期货"]
    assert sites.log[-2:] == [SiteService.LIST_PATH, "/moved.xml"]


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return self_signed_certificate(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def tls_sites(certificate, monkeypatch):
    """The two lists served over https with a certificate the client trusts."""
    service = SiteService(tls=certificate)
    service.broker_list = broker_xml(*BROKERS)
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", certificate[0])
    monkeypatch.setattr(GatewayClient, "qs_info_url", service.list_url)
    monkeypatch.setattr(GatewayClient, "qs_site_url", service.site_url)
    monkeypatch.setattr(GatewayClient, "_qs_info", {})
    monkeypatch.setattr(GatewayClient, "exchange_budget", 5)
    yield service
    service.close()


@pytest.fixture
def elsewhere():
    """A plain http service that a redirect may point to; it must never be asked."""
    service = SiteService()
    service.broker_list = broker_xml({"qsname": "宏源期货", "qsid": "666", "wtid": "6"})
    service.paths["/moved.xml"] = service.broker_list
    yield service
    service.close()


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("target", ["plain http, same port", "plain http, another port", "https, another port",
                                    "another host name"])
def test_a_redirect_that_leaves_the_https_origin_is_refused(tls_sites, elsewhere, status, target):
    port = tls_sites.origin.rsplit(":", 1)[1]
    location = {"plain http, same port": "http://127.0.0.1:%s/moved.xml" % port,
                "plain http, another port": elsewhere.origin + "/moved.xml",
                "https, another port": elsewhere.origin.replace("http:", "https:") + "/moved.xml",
                "another host name": "https://localhost:%s/moved.xml" % port}[target]
    tls_sites.paths["/moved.xml"] = broker_xml({"qsname": "宏源期货", "qsid": "666", "wtid": "6"})
    tls_sites.broker_list = Reply(status, [("Location", location)], chunks=endless())
    with pytest.raises(ValueError, match="refused a redirect to another origin: " + location):
        GatewayClient.get_qs_info()
    assert GatewayClient._qs_info == {}
    assert elsewhere.log == [] and tls_sites.log == [SiteService.LIST_PATH]


def test_a_redirect_within_the_https_origin_is_followed(tls_sites):
    tls_sites.paths["/moved.xml"] = broker_xml(*BROKERS)
    tls_sites.broker_list = Reply(302, [("Location", "/moved.xml")], chunks=endless())
    assert list(GatewayClient.get_qs_info()) == ["宏源期货", "中信期货"]
    assert tls_sites.log == [SiteService.LIST_PATH, "/moved.xml"]
    # The site list too, percent-encoded query and all.
    tls_sites.sites["1021"] = site_reply({"电信": [{"ip": "10.0.0.1", "port": 7001}]})
    assert GatewayClient.get_qs_site("1021") == [{"ip": "10.0.0.1", "port": 7001}]


def trickled_status_line():
    for byte in b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n<r/>":
        yield None
        yield bytes([byte])


@pytest.mark.parametrize("reply", [
    Reply(raw=trickled_status_line(), pause=0.3),       # the status line, a byte at a time
    Reply(raw=slow_headers(), pause=0.3),               # a header that never ends
    Reply(raw=[None] * 100, pause=0.1),                 # nothing at all after the connection
], ids=["status-line", "headers", "silence"])
def test_the_budget_bounds_the_whole_exchange(sites, monkeypatch, reply):
    monkeypatch.setattr(GatewayClient, "exchange_budget", 1.0)
    sites.broker_list = reply
    started = time.monotonic()
    with pytest.raises(requests.exceptions.Timeout, match="within the exchange budget of 1"):
        GatewayClient.get_qs_info()
    assert time.monotonic() - started < 2.5
    assert GatewayClient._qs_info == {}


def test_a_wait_that_ends_with_the_budget_is_over_the_budget(sites, monkeypatch):
    # requests' own wait for the reply is the whole budget too: when it ends
    # before the watchdog has run, the exchange is still over its budget.
    watchdog_may_run = threading.Event()
    run = threading.Timer.run
    monkeypatch.setattr(threading.Timer, "run", lambda timer: (watchdog_may_run.wait(30), run(timer))[1])
    monkeypatch.setattr(GatewayClient, "exchange_budget", 1.0)
    sites.broker_list = Reply(raw=[None] * 30, pause=0.1)
    try:
        with pytest.raises(requests.exceptions.Timeout, match="within the exchange budget of 1"):
            GatewayClient.get_qs_info()
    finally:
        watchdog_may_run.set()
    assert GatewayClient._qs_info == {}


def test_a_slow_site_list_raises(sites, monkeypatch):
    monkeypatch.setattr(GatewayClient, "exchange_budget", 0.5)
    sites.sites["1021"] = Reply(200, [("Content-Length", "500")], chunks=trickle(500))
    with pytest.raises(requests.exceptions.Timeout):
        GatewayClient.get_qs_site("1021")


def test_select_site(sites, monkeypatch):
    sites.sites["1021"] = site_reply({"电信": [{"ip": "10.0.0.1", "port": 41205}, {"ip": "10.0.0.2", "port": "41206"}]},
                                     {"联通": [{"ip": "10.0.1.1", "port": 41207, "name": "n"}]},
                                     more=[{"移动": [{"ip": "10.9.9.9", "port": 1}]}])
    offered = []

    def choose(seq):
        offered.append(list(seq))
        return seq[1]

    monkeypatch.setattr(random, "choice", choose)
    broker, site = GatewayClient.select_site_auto("宏源期货")
    assert broker is GatewayClient.get_qs_info()["宏源期货"]
    assert [s["ip"] for s in offered[0]] == ["10.0.0.1", "10.0.0.2", "10.0.1.1"]
    assert list(site.items()) == [("ip", "10.0.0.2"), ("port", 41206)]
    assert GatewayClient.get_qs_site(qsid="1021") == offered[0]


@pytest.mark.parametrize("name, chosen", [("宏源期货", "宏源期货"), ("宏源", "宏源期货"), ("中信期", "中信期货"),
                                          ("中信期贷", "中信期货")])
def test_broker_names_match_loosely(gateway, name, chosen):
    assert GatewayClient.select_site_auto(name)[0]["qsname"] == chosen


@pytest.mark.parametrize("name", ["Zzz", ""])
def test_no_matching_broker(sites, name):
    with pytest.raises(ValueError, match="^未匹配到支持的券商: %s$" % name):
        GatewayClient.select_site_auto(name)


def test_no_broker_at_all(sites):
    sites.broker_list = broker_xml()
    with pytest.raises(ValueError, match="未匹配到支持的券商: 宏源期货"):
        GatewayClient.select_site_auto("宏源期货")


@pytest.mark.parametrize("reply, error", [
    (site_reply(code=1), ValueError), ({"code": 0, "data": []}, ValueError), ({"code": 0, "data": None}, ValueError),
    ({"code": 1}, ValueError), ({"data": [{}]}, KeyError), ({"code": 0}, KeyError), (b"not json", ValueError),
])
def test_site_list_refusals(sites, reply, error):
    sites.sites["1021"] = reply
    with pytest.raises(error) as info:
        GatewayClient.get_qs_site("1021")
    if error is ValueError and isinstance(reply, dict):
        assert str(info.value) == NO_SITES


def test_site_list_asks_for_the_broker_percent_encoded(sites):
    sites.sites["a&b c/中"] = site_reply({"g": [{"ip": "h", "port": 1}]})
    assert GatewayClient.get_qs_site("a&b c/中") == [{"ip": "h", "port": 1}]
    assert sites.log[-1].endswith("qsidList=a%26b%20c%2F%E4%B8%AD")


def test_empty_site_lists_leave_nothing_to_choose(sites):
    sites.sites["1021"] = site_reply({"a": [], "b": []})
    with pytest.raises(IndexError):
        GatewayClient.select_site_auto("宏源期货")


@pytest.mark.parametrize("node, mac", [(0x0123456789AB, "01:23:45:67:89:ab"), (1, "00:00:00:00:00:01"),
                                       (0xFFFFFFFFFFFF, "ff:ff:ff:ff:ff:ff")])
def test_system_info(monkeypatch, node, mac):
    monkeypatch.setattr(uuid, "getnode", lambda: node)
    info = GatewayClient.get_system_info()
    assert list(info) == ["collect_info", "client_info"]
    assert info["collect_info"] == base64.b64encode(datacollect.get_system_info()).decode("ascii")
    assert info["client_info"] == "mac=%s|osv=%s|clientver=%s" % (mac, platform_module.platform(), orbisk.__version__)
    assert len(mac) == 17


def test_system_info_of_this_machine():
    info = GatewayClient.get_system_info()
    mac = info["client_info"][len("mac="):info["client_info"].index("|osv=")]
    assert len(mac) == 17 and int(mac.replace(":", ""), 16) == uuid.getnode()
    assert EncryptionBase64.decode(info["collect_info"]) == datacollect.get_system_info()


# ---------------------------------------------------------------------------
# The module.

def test_module_bindings():
    import difflib
    import hashlib
    import json

    from orbisk.mod.talvo.utils.paths import get_user_id
    from orbisk.mod.talvo.utils.tlrpc import tl_api
    m = futgate_client
    for name, value in [("uuid", uuid), ("json", json), ("random", random), ("base64", base64), ("hashlib", hashlib),
                        ("platform", platform_module), ("difflib", difflib), ("ET", ET), ("requests", requests),
                        ("__version__", orbisk.__version__), ("user_log", user_log),
                        ("system_log", system_log), ("get_user_id", get_user_id), ("datacollect", datacollect),
                        ("EncryptionBase64", EncryptionBase64), ("EncryptionDesBase64", EncryptionDesBase64),
                        ("_GatewayClient", base_client.GatewayClient), ("GatewaySession", base_client.GatewaySession)]:
        assert getattr(m, name) is value or getattr(m, name) == value, name
    assert m.tl_api is tl_api or isinstance(m.tl_api, APIClient)
    assert GatewayClient.__bases__ == (base_client.GatewayClient,)
    assert str(inspect.signature(GatewayClient)) == "(broker_id, account_id, password)"
    assert str(inspect.signature(GatewayClient.call_rpc)) == (
        "(self, /, method_name, args=None, stream=False, service_name='rpc.trader.futures')")
    assert GatewayClient.__module__ == "orbisk.mod.tradeapi.sdk.futgate_client"
    assert GatewayClient.qs_info_url.startswith("https://")
    assert GatewayClient.qs_info_url.endswith("/futures/ctp_address.xml")
    assert GatewayClient.qs_site_url.startswith("https://")
    assert GatewayClient.qs_site_url.endswith("/futgwapi/api/trade/v1/trade/gateway/config?qsidList={}")


SETTINGS = """
import json, base64
from Crypto.Cipher import DES
from orbisk.mod.tradeapi.sdk.futgate_client import GatewayClient

class Offline(GatewayClient):
    def _make_session(self, **kwargs):
        return None

c = Offline("b", "a", "密码")
plain = DES.new(%r.encode(), DES.MODE_ECB).decrypt(base64.b64decode(c.password))
print(json.dumps([GatewayClient.qs_info_url, GatewayClient.qs_site_url, plain[:-plain[-1]].decode()]))
"""


def test_settings_are_read_at_import(run_fresh, tmp_path):
    env = {"ORBISK_FUTURES_LIST_HOST": "lists.example.test", "ORBISK_FUTURES_GATEWAY_HOST": "gw.example.test:8443",
           "ORBISK_FUTURES_PASSWORD_KEY": "k3y-8chr"}
    assert run_fresh(SETTINGS % "k3y-8chr", tmp_path, env) == [
        "https://lists.example.test/futures/ctp_address.xml",
        "https://gw.example.test:8443/futgwapi/api/trade/v1/trade/gateway/config?qsidList={}", "密码"]
    assert run_fresh(SETTINGS % PASSWORD_KEY, tmp_path)[2] == "密码"


def test_a_missing_dependency_fails_the_import(run_fresh, tmp_path):
    code = """
    import json, sys
    sys.modules["orbisk.mod.tradeapi.ctp.datacollect"] = None
    try:
        import orbisk.mod.tradeapi.sdk.futgate_client
    except ImportError as exc:
        print(json.dumps("ImportError"))
    """
    assert run_fresh(code, tmp_path) == "ImportError"
