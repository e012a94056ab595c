// Client of a futures broker's trading gateway: finds the broker and one of its
// gateway sites over HTTP, obtains the platform's authorisation, logs the
// account in through the package's gateway session and makes its trader calls
// with the investor, channel and service keys of the login.
//
// Settings, read once at import: the hosts of the broker list and of the site
// list, and the key the trading password is enciphered with (the gateway
// deciphers it with the same value).  The two lists are outside data: each GET
// is bounded as a whole by `exchange_budget` seconds and its body by
// `max_body_bytes` (class attributes), and follows redirects within its origin only.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "native/payload_codec.h"
#include "pybridge/classes.h"
#include "pybridge/http.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.tradeapi.sdk.futgate_client";
constexpr const char* kDefaultListHost = "static.orbisk.cn";
constexpr const char* kDefaultGatewayHost = "futgw.orbisk.cn";
constexpr const char* kDefaultPasswordKey = "%^&31Kqw";
// This default and the next become class attributes, and limits_of reads them again at each fetch,
// so a value set on a subclass or replaced later takes effect at the next request.
constexpr double kDefaultExchangeBudget = 30.0;
// 8 shifted left by 20 bits is 8 * 1048576 = 8388608 bytes, that is 8 MiB.
constexpr long long kDefaultMaxBodyBytes = 8LL << 20;

// The module's names, read at each use: callers and tests may replace them.
const Export g_uuid("uuid", "uuid");
const Export g_json("json", "json");
const Export g_random("random", "random");
const Export g_base64("base64", "base64");
const Export g_hashlib("hashlib", "hashlib");
const Export g_platform("platform", "platform");
const Export g_difflib("difflib", "difflib");
const Export g_requests("requests", "requests");
const Export g_et("ET", "xml.etree.ElementTree");
const Export g_version("__version__", "orbisk:__version__");
const Export g_tl_api("tl_api", "orbisk.mod.talvo.utils.tlrpc:tl_api");
const Export g_user_log("user_log", "orbisk.utils.logger:user_log");
const Export g_system_log("system_log", "orbisk.utils.logger:system_log");
const Export g_get_user_id("get_user_id", "orbisk.mod.talvo.utils.paths:get_user_id");
const Export g_datacollect("datacollect", "orbisk.mod.tradeapi.ctp.datacollect");
const Export g_base64_cipher("EncryptionBase64", "orbisk.mod.tradeapi.sdk.common.encryption:EncryptionBase64");
const Export g_des_cipher("EncryptionDesBase64", "orbisk.mod.tradeapi.sdk.common.encryption:EncryptionDesBase64");
const Export g_base_client("_GatewayClient", "orbisk.mod.tradeapi.sdk.client:GatewayClient");
const Export g_session_class("GatewaySession", "orbisk.mod.tradeapi.sdk.client:GatewaySession");
const Imported quote("urllib.parse", "quote");
const Imported read_timeout("requests.exceptions", "ReadTimeout");
const Imported super_type("builtins", "super");

const Kept g_password_key;  // the setting, taken at import
const Kept g_client_class;  // GatewayClient itself, for super()

const Signature kGetQsInfo("get_qs_info", {});
const Signature kGetQsSite("get_qs_site", {"qsid"});
const Signature kSelectSiteAuto("select_site_auto", {"broker_id"});
const Signature kGetSystemInfo("get_system_info", {});
const Signature kInit("__init__", {"broker_id", "account_id", "password"});
// The collected keywords become constructor options of GatewaySession, see make_session.
const Signature kMakeSession("_make_session", {"**kwargs"});
// args=None: no arguments beyond the login's keys.
const Signature kCallRpc("call_rpc", {"method_name", "args=None", "stream=False", "service_name='rpc.trader.futures'"});
const Signature kMakeReturn("make_return", {"meta", "result"});

// Only an unset variable takes the fallback. The value is copied at once, because the buffer
// getenv returns may change when the environment does.
std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(fallback);
}

// ---------------------------------------------------------------------------
// One bounded GET (pybridge/http.h): the body, read within the class's time
// budget and size cap.

struct Limits {
  double budget;
  long long max_body;
};

// Reads both limits from the class the call was made on and refuses unusable values with
// ValueError before a request is sent.
Limits limits_of(py::handle cls) {
  py::object budget = get(cls, ORBISK_NAME("exchange_budget"));
  py::object cap = get(cls, ORBISK_NAME("max_body_bytes"));
  // bool is a subclass of int in Python, so without the first test True would pass as a budget of
  // one second. The comparison also refuses zero, negative numbers and NaN.
  bool budget_ok = !PyBool_Check(budget.ptr()) && (PyLong_Check(budget.ptr()) || PyFloat_Check(budget.ptr())) &&
                   as_double(budget) > 0;
  if (!budget_ok) raise(PyExc_ValueError, "exchange_budget must be a positive number of seconds");
  // A value of the wrong type becomes -1 and fails the range test below.
  long long max_body = PyLong_Check(cap.ptr()) && !PyBool_Check(cap.ptr()) ? PyLong_AsLongLong(cap.ptr()) : -1;
  // An integer too large for long long also comes back as -1, with OverflowError pending. It is
  // cleared so that the ValueError below is the one error reported for a bad cap.
  if (max_body == -1 && PyErr_Occurred()) PyErr_Clear();
  if (max_body <= 0) raise(PyExc_ValueError, "max_body_bytes must be a positive integer");
  return Limits{as_double(budget), max_body};
}

// The list's address is https: a redirect that leaves its origin (to plain
// http, or another host) would let whoever answers it choose the gateway site
// the account logs in to; it is refused.
py::bytes fetch(py::handle cls, py::handle url) {
  Limits lim = limits_of(cls);
  HttpErrors errors{read_timeout(), PyExc_ValueError, PyExc_ValueError, "the exchange budget"};
  py::object response = bounded_exchange(ORBISK_NAME("GET"), url, py::dict(), py::none(),
                                         HttpLimits{lim.budget, lim.max_body}, errors);
  return get(response, ORBISK_NAME("content"));
}

// ---------------------------------------------------------------------------
// Discovery: class methods, reading and writing the class they are called on.

py::object get_qs_info(py::handle cls, FastArgs a) {
  // There are no parameters to write, so the output array may be null; bind still refuses a call
  // that passes arguments.
  kGetQsInfo.bind(a, nullptr);
  py::object cached = get(cls, ORBISK_NAME("_qs_info"));
  // An empty dictionary counts as not fetched: the class starts with one, and a list that yielded
  // no brokers is requested again at the next call.
  if (truthy(cached)) return cached;
  // Decoding comes before parsing, so a body that is not UTF-8 raises here and leaves the cache as
  // it was.
  py::object text = call_method(fetch(cls, get(cls, ORBISK_NAME("qs_info_url"))), ORBISK_NAME("decode"),
                                ORBISK_NAME("utf8"));
  py::object root = call_method(g_et(), ORBISK_NAME("fromstring"), text);
  py::dict brokers;
  // Only direct children of the root are read as brokers; deeper elements are not visited.
  for (py::handle child : root) {
    // A copy, so that the record kept in the cache is independent of the parsed XML tree.
    py::object record = steal(PyDict_Copy(get(child, ORBISK_NAME("attrib")).ptr()));
    // The lookup returns a borrowed reference, which record keeps alive. Null means either a
    // missing key or a failed lookup, and only the pending error tells them apart.
    PyObject* found = PyDict_GetItemWithError(record.ptr(), ORBISK_NAME("qsname").ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (!found) {
      // Kept under None it would break every later name match for the life of
      // the process: left out, and reported.
      py::dict extra;
      extra["broker"] = record;
      log_event(g_system_log(), ORBISK_NAME("warning"), "broker_without_name", extra);
      continue;
    }
    // Names are unique keys: when two children carry the same qsname, the later record replaces
    // the earlier one.
    brokers[found] = record;
  }
  set(cls, ORBISK_NAME("_qs_info"), brokers);
  // This is the cached dictionary itself, not a copy: a caller that changes it changes what later
  // calls see.
  return brokers;
}

// Asks the gateway host for one broker's sites and flattens the grouped answer into a single list.
// The result is not cached, so each call makes a request.
py::object get_qs_site(py::handle cls, FastArgs a) {
  py::handle qsid;
  kGetQsSite.bind(a, &qsid);
  // The empty second argument leaves no extra character unescaped, not even the slash that quote
  // spares by default. An id such as a/b&c goes into the address as a%2Fb%26c and cannot add a
  // path or query part.
  py::object value = call(quote(), py::str(qsid), py::str(""));
  py::object url = call_method(get(cls, ORBISK_NAME("qs_site_url")), ORBISK_NAME("format"), value);
  py::object reply = call_method(g_json(), ORBISK_NAME("loads"), fetch(cls, url));
  if (equals(item(reply, ORBISK_NAME("code")), py::int_(0))) {
    py::object data = item(reply, ORBISK_NAME("data"));
    if (truthy(data)) {
      py::list sites;
      // Only the first entry of data is used. It maps group keys to lists of sites, and the keys
      // are dropped: [{"x": [s1, s2], "y": [s3]}] gives [s1, s2, s3].
      py::object first = item(data, py::int_(0));
      for (py::handle group : call_method(first, ORBISK_NAME("values"))) {
        for (py::handle site : group) sites.append(site);
      }
      return sites;
    }
  }
  // Reached both when the reply's code is not 0 and when its data is empty, so the caller sees one
  // error for either case.
  raise(PyExc_ValueError, "该券商无可用站点!");
}

// Turns a loosely typed broker name into a pair of broker record and site. Both lookups go through
// cls, so a subclass that overrides them is respected.
py::object select_site_auto(py::handle cls, FastArgs a) {
  py::handle broker_id;
  kSelectSiteAuto.bind(a, &broker_id);
  py::object brokers = call_method(cls, ORBISK_NAME("get_qs_info"));
  // Asks for the single best match with a similarity of at least 0.1. The ratio is twice the
  // matching characters over the total length: "ab" against "abcdef" scores 2 * 2 / 8 = 0.5. With
  // so low a cutoff, the error below appears only for names that have almost nothing in common
  // with the list.
  py::object names = call_method(g_difflib(), ORBISK_NAME("get_close_matches"), broker_id,
                                 call_method(brokers, ORBISK_NAME("keys")), py::int_(1), py::float_(0.1));
  if (!truthy(names)) {
    raise(PyExc_ValueError, py::str("未匹配到支持的券商: {}").format(broker_id).cast<std::string>());
  }
  py::object record = item(brokers, item(names, py::int_(0)));
  py::object sites = call_method(cls, ORBISK_NAME("get_qs_site"), item(record, ORBISK_NAME("qsid")));
  // A random pick spreads the logins over the broker's sites, so two calls for the same broker may
  // return different ones.
  py::object site = call_method(g_random(), ORBISK_NAME("choice"), sites);
  py::dict chosen;
  chosen["ip"] = item(site, ORBISK_NAME("ip"));
  // The port may arrive as text: "443" becomes the number 443, and text that is no integer raises
  // ValueError here instead of at connection time.
  chosen["port"] = py::int_(item(site, ORBISK_NAME("port")));
  return py::make_tuple(record, chosen);
}

py::object get_system_info(py::handle, FastArgs a) {
  kGetSystemInfo.bind(a, nullptr);
  py::object collected = call_method(g_datacollect(), ORBISK_NAME("get_system_info"));
  // The encoder's result is decoded as ASCII, so collect_info is text like the other login fields.
  py::object collect_info = call_method(call_method(g_base64_cipher(), ORBISK_NAME("encode"), collected),
                                        ORBISK_NAME("decode"), ORBISK_NAME("ascii"));
  py::object node = call_method(g_uuid(), ORBISK_NAME("getnode"));
  // The masking conversion does not raise on a large value, it keeps the low 64 bits. All ones is
  // therefore a possible result as well as the error mark, hence the check for a pending error.
  unsigned long long bits = PyLong_AsUnsignedLongLongMask(py::int_(node).ptr());
  if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  py::str mac(mac_text(static_cast<std::uint64_t>(bits)));
  // The fields are joined in a fixed order by vertical bars, in the form mac=M|osv=P|clientver=V.
  py::object client_info = py::str("mac={}|osv={}|clientver={}")
                               .format(mac, call_method(g_platform(), ORBISK_NAME("platform")), g_version());
  py::dict info;
  info["collect_info"] = collect_info;
  info["client_info"] = client_info;
  return info;
}

// ---------------------------------------------------------------------------
// Login.

py::object init(py::handle self, FastArgs a) {
  py::handle arg[3];
  kInit.bind(a, arg);
  py::handle broker_id = arg[0], account_id = arg[1], password = arg[2];
  set(self, ORBISK_NAME("broker_id"), broker_id);
  set(self, ORBISK_NAME("account_id"), account_id);
  // The password has to offer encode, as str does; another type such as None fails here with an
  // AttributeError.
  py::object plain = call_method(password, ORBISK_NAME("encode"), ORBISK_NAME("utf-8"));
  // Only the enciphered text is stored on the object and handed to the base class; make_session
  // later sends that same text as trade_password.
  py::object enciphered = call_method(call_method(g_des_cipher(), ORBISK_NAME("encode"), plain, g_password_key()),
                                      ORBISK_NAME("decode"));
  set(self, ORBISK_NAME("password"), enciphered);
  set(self, ORBISK_NAME("logger"), g_system_log());
  set(self, ORBISK_NAME("system_info"), call_method(self, ORBISK_NAME("get_system_info")));
  set(self, ORBISK_NAME("_investor_key"), py::int_(0));
  set(self, ORBISK_NAME("_channel_key"), py::str(""));
  set(self, ORBISK_NAME("_service_type"), py::int_(0));
  // The two-argument form of super is needed because a native function has no class cell for the
  // short form to read. Naming this class, and not type(self), keeps the call from recursing when
  // self belongs to a subclass.
  py::object base = call(super_type(), g_client_class(), self);
  // Runs after the fields are set, so they are in place for whatever the base initialiser does.
  // The investor, channel and service keys hold 0, "" and 0 until make_session logs in.
  call_method(base, ORBISK_NAME("__init__"), py::none(), py::none(), py::none(), enciphered);
  return py::none();
}

// `first, second = pair`
std::pair<py::object, py::object> unpack_pair(py::object pair) {
  // Accepts any iterable, as unpacking in Python does, and raises TypeError for anything else.
  py::tuple items = steal(PySequence_Tuple(pair.ptr()));
  if (items.size() != 2) {
    raise(PyExc_ValueError, "expected a pair, got " + std::to_string(items.size()) + " values");
  }
  return {items[0], items[1]};
}

// The auth-code key: hex digits 8 to 16 of the MD5 of user id, expiry and version.
py::object auth_code_key(py::handle user_id, py::handle exp) {
  py::object joined = py::reinterpret_borrow<py::object>(user_id);
  py::object version = g_version();
  // The parts are joined with Python's + operator, so all of them must be text: a numeric expiry
  // would raise TypeError. The order of the parts decides the digest and must stay as it is.
  for (py::handle part : {exp, py::handle(version)}) {
    joined = steal(PyNumber_Add(joined.ptr(), part.ptr()));
  }
  py::object digest = call_method(call_method(g_hashlib(), ORBISK_NAME("md5"),
                                              call_method(joined, ORBISK_NAME("encode"), ORBISK_NAME("utf-8"))),
                                  ORBISK_NAME("hexdigest"));
  // The end is exclusive, which makes the key eight characters: a digest that begins
  // 0123456789abcdef gives 89abcdef.
  return steal(PySequence_GetSlice(digest.ptr(), 8, 16));
}

// The steps build on each other: the authorisation grant, the site, the session handshake, client
// authentication, then the account login. A failing step raises and no session is returned. The
// chosen broker and site are stored before the login, but the investor, channel and service keys
// only after the gateway has accepted it.
py::object make_session(py::handle self, FastArgs a) {
  py::dict kwargs;
  kMakeSession.bind(a, nullptr, kwargs);
  py::object user_id = call(g_get_user_id());
  py::dict atype;
  atype["atype"] = "futures";
  py::object auth = get(g_tl_api(), ORBISK_NAME("trade_api"))(**atype);
  // The data field is hexadecimal text around a JSON document: "7B7D" decodes to "{}". b16decode
  // accepts only upper-case digits unless told otherwise.
  py::object raw = call_method(g_base64(), ORBISK_NAME("b16decode"), item(auth, ORBISK_NAME("data")));
  py::object grant = call_method(g_json(), ORBISK_NAME("loads"),
                                 call_method(raw, ORBISK_NAME("decode"), ORBISK_NAME("utf-8")));

  auto [record, site] = unpack_pair(
      call_method(self, ORBISK_NAME("select_site_auto"), get(self, ORBISK_NAME("broker_id"))));
  set(self, ORBISK_NAME("qsinfo"), record);
  set(self, ORBISK_NAME("site"), site);

  py::dict options;
  options["ip"] = item(site, ORBISK_NAME("ip"));
  options["port"] = item(site, ORBISK_NAME("port"));
  options["begin"] = py::bytes("\x0f", 1);
  for (auto entry : kwargs) {
    // The caller may add options but not replace ip, port or begin. A repeated name raises
    // TypeError, as a Python call with both a keyword and **kwargs would.
    if (options.contains(entry.first)) {
      raise_format(PyExc_TypeError, "GatewaySession() got multiple values for keyword argument '%S'",
                   entry.first.ptr());
    }
    options[entry.first] = entry.second;
  }
  py::object session = call_with(g_session_class(), py::tuple(), options);
  // The handshake calls run in this order on the same new session, before client authentication
  // and before any request.
  call_method(session, ORBISK_NAME("protocol_comfirm"));
  call_method(session, ORBISK_NAME("protocol_auth"));

  // The key depends on the user id, the grant's expiry and the package version, so a change in one
  // of them gives a different key for the auth code.
  py::object key = auth_code_key(user_id, item(auth, ORBISK_NAME("exp")));
  py::object code = call_method(g_des_cipher(), ORBISK_NAME("decode"), item(grant, ORBISK_NAME("auth_code")), key);
  call_method(session, ORBISK_NAME("client_auth"), "auth_code"_kw = code);
  call_method(session, ORBISK_NAME("client_login"), user_id, ORBISK_NAME("orbisk"));

  py::object info = get(self, ORBISK_NAME("system_info"));
  py::dict login;
  login["investor_id"] = get(self, ORBISK_NAME("account_id"));
  // Already enciphered by the initialiser; enciphering it again here would change what the gateway
  // receives.
  login["trade_password"] = get(self, ORBISK_NAME("password"));
  login["collect_info"] = item(info, ORBISK_NAME("collect_info"));
  login["client_info"] = item(info, ORBISK_NAME("client_info"));
  login["is_auto_confirm"] = true;
  py::dict args;
  args["client_id"] = user_id;
  args["qsid"] = item(record, ORBISK_NAME("qsid"));
  args["wtid"] = item(record, ORBISK_NAME("wtid"));
  args["login"] = login;
  py::dict meta_in;
  meta_in["service_name"] = "rpc.account";
  meta_in["method_name"] = "login";
  auto [meta, data] =
      unpack_pair(call_method(session, ORBISK_NAME("request_json"), "meta"_kw = meta_in, "args"_kw = args));
  // A refused login arrives as an ordinary reply with a non-zero error_code. The test stands
  // before the keys are stored, so a refusal leaves the previous ones untouched.
  if (!equals(get(meta, ORBISK_NAME("error_code")), py::int_(0))) {
    py::object text = call_method(get(meta, ORBISK_NAME("error_text")), ORBISK_NAME("decode"), ORBISK_NAME("utf-8"));
    raise(PyExc_ValueError, py::str("登录失败: {}").format(text).cast<std::string>());
  }

  py::object investor_key = item(item(data, ORBISK_NAME("login")), ORBISK_NAME("investor_key"));
  set(self, ORBISK_NAME("_investor_key"), investor_key);
  // Dropping the last two decimal digits of the investor key gives the channel key: 10512345 //
  // 100 = 105123, kept as the text "105123".
  py::str channel_key(steal(PyNumber_FloorDivide(investor_key.ptr(), py::int_(100).ptr())));
  set(self, ORBISK_NAME("_channel_key"), channel_key);
  // The second and third digits of the channel key are the exponent of the service type: "105123"
  // gives "05", then 5, and 2 ** 5 = 32. A one-digit channel key leaves an empty slice, which int
  // refuses with ValueError.
  py::int_ power(steal(PySequence_GetSlice(channel_key.ptr(), 1, 3)));
  set(self, ORBISK_NAME("_service_type"), steal(PyNumber_Power(py::int_(2).ptr(), power.ptr(), Py_None)));

  py::object message = py::str("登录券商[{}]账号[{}]成功")
                           .format(item(record, ORBISK_NAME("qsname")), get(self, ORBISK_NAME("account_id")));
  call_method(g_user_log(), ORBISK_NAME("info"), message);
  return session;
}

// ---------------------------------------------------------------------------
// Trader calls and replies.

py::object call_rpc(py::handle self, FastArgs a) {
  py::handle arg[4];
  kCallRpc.bind(a, arg);
  py::dict params;
  // Set first, so an investor_key among the caller's own arguments takes precedence over the one
  // from the login.
  params["investor_key"] = get(self, ORBISK_NAME("_investor_key"));
  py::handle extra = arg[1];
  // A plain dict is merged directly. Other values go through Python's update, which also takes
  // mappings, pairs and dict subclasses with methods of their own.
  if (PyDict_CheckExact(extra.ptr())) {
    if (PyDict_Update(params.ptr(), extra.ptr()) != 0) throw py::error_already_set();
  } else if (!extra.is_none()) {
    call_method(params, ORBISK_NAME("update"), extra);
  }
  // The order changes here: the service name goes before the method name, the reverse of this
  // method's own parameters. Before a login the keys sent are the initial 0, "" and 0.
  return call_method(self, ORBISK_NAME("call_rpc_json"), arg[3], arg[0], params, "stream"_kw = arg[2],
                     "channel_key"_kw = get(self, ORBISK_NAME("_channel_key")),
                     "service_type"_kw = get(self, ORBISK_NAME("_service_type")));
}

py::object make_return(py::handle, FastArgs a) {
  py::handle arg[2];
  kMakeReturn.bind(a, arg);
  bool success = equals(get(arg[0], ORBISK_NAME("error_code")), py::int_(0));
  // Decoded on success as well, so meta must carry error_text as bytes even when there is no
  // error.
  py::object msg = call_method(get(arg[0], ORBISK_NAME("error_text")), ORBISK_NAME("decode"), ORBISK_NAME("utf-8"));
  py::dict reply;
  reply["success"] = py::bool_(success);
  reply["msg"] = msg;
  reply["result"] = arg[1];
  return reply;
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(futgate_client, m) {
  using namespace orbisk;
  m.doc() = "Client of a futures broker's trading gateway: discovery, login and trader calls.";
  // The base class is resolved while the module is imported, so replacing _GatewayClient
  // afterwards does not change what this class derives from.
  py::object base = g_base_client();
  prepare_bounded_http(m);
  g_password_key.keep(py::str(setting("ORBISK_FUTURES_PASSWORD_KEY", kDefaultPasswordKey)));
  std::string list_host = setting("ORBISK_FUTURES_LIST_HOST", kDefaultListHost);
  std::string gateway_host = setting("ORBISK_FUTURES_GATEWAY_HOST", kDefaultGatewayHost);

  ClassBuilder cls(m, "GatewayClient", "A futures account logged in at its broker's trading gateway.",
                   py::make_tuple(base));
  cls.attr("_qs_info", py::dict())
      .attr("qs_info_url", py::str("https://" + list_host + "/futures/ctp_address.xml"))
      .attr("qs_site_url",
            py::str("https://" + gateway_host + "/futgwapi/api/trade/v1/trade/gateway/config?qsidList={}"))
      .attr("exchange_budget", py::float_(kDefaultExchangeBudget))
      .attr("max_body_bytes", py::int_(kDefaultMaxBodyBytes))
      .classmethod<get_qs_info>(kGetQsInfo, "The broker list: broker name to broker record, fetched once.")
      .classmethod<get_qs_site>(kGetQsSite, "The gateway sites of one broker.")
      .classmethod<select_site_auto>(kSelectSiteAuto, "The broker closest to a name, and one of its sites.")
      .classmethod<get_system_info>(kGetSystemInfo, "The terminal information sent at login.")
      .method<init>(kInit)
      .method<make_session>(kMakeSession, "Opens a gateway session, runs the handshake and logs the account in.")
      .method<make_return>(kMakeReturn, "The reply dictionary: success, msg, result.")
      .method<call_rpc>(kCallRpc, "A trader call with the login's keys.");
  // The initialiser passes this object to super, so it has to be stored before the first instance
  // is created.
  g_client_class.keep(cls.finish());
}
