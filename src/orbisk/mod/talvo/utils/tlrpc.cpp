// Client of the platform's SDK web service: the call table, the bearer token with
// its refresh, and the wire format of calls and replies.  Every remote call of the
// package goes through the one client `tl_api`.
#include <string>

#include "pybridge/files.h"
#include "pybridge/bridge.h"

namespace orbisk {
namespace {

// The platform's SDK service.  ORBISK_URL replaces it; both are read once, at import.
constexpr const char* kDefaultBaseUrl = "https://sdk.orbisk.cn/sdk/";
constexpr int kTokenTtlSeconds = 7200;
constexpr int kLoginTimeoutSeconds = 10;
constexpr const char* kLoggedOut = "账号未登录, 请先登录!";
constexpr const char* kRefreshRefused = "账号认证失败, 请重新登录!";

Imported os_mod("os");
Imported os_path("os.path");
Imported io_mod("io");
Imported locale_mod("locale");
Imported pickle_mod("pickle");
Imported zlib_mod("zlib");
Imported msgpack_mod("msgpack");
Imported requests_mod("requests");
Imported read_timeout("requests.exceptions", "ReadTimeout");
Imported setting_mod("orbisk.mod.talvo.setting");
Imported package("orbisk");
Imported api_exception("orbisk.utils.exception", "APIException");
Imported partial("functools", "partial");
Imported b64encode("base64", "b64encode");

// Objects made once by the module body and kept for the life of the process.
PyObject* g_payload_loader = nullptr;  // unpickles the outer layer: a byte string only
PyObject* g_reply_loader = nullptr;    // unpickles the inner layer: data types only
PyObject* g_token_memo = nullptr;      // the time-limited memo around _get_token

[[noreturn]] void throw_api(py::handle message) {
  py::object exc = api_exception()(message);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

bool truthy(py::handle value) {
  int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// ---------------------------------------------------------------------------
// Restricted unpickling.  A reply is remote data: an unrestricted pickle would let
// the peer run any function here.  Only the globals that rebuilding the replies'
// data types needs are resolved; any other is refused.

struct Global {
  const char* module;
  const char* name;
};

// The outer layer is a byte string; protocols 0-2 spell it through these two.
constexpr Global kPayloadGlobals[] = {{"_codecs", "encode"}, {"builtins", "bytes"}};

// Plain containers, NumPy arrays and scalars, pandas frames, series, indexes, time
// stamps and time deltas, with the functions through which they are pickled (under
// the module paths of both NumPy 1 and 2, and of pandas 2 and 3).  pandas stores
// text columns and labels as Arrow arrays, rebuilt by the three pyarrow functions.
constexpr Global kReplyGlobals[] = {
    {"_codecs", "encode"},
    {"builtins", "bytes"},
    {"builtins", "bytearray"},
    {"builtins", "set"},
    {"builtins", "frozenset"},
    {"builtins", "complex"},
    {"builtins", "slice"},
    {"numpy", "ndarray"},
    {"numpy", "dtype"},
    {"numpy._core.multiarray", "_reconstruct"},
    {"numpy._core.multiarray", "scalar"},
    {"numpy._core.numeric", "_frombuffer"},
    {"numpy.core.multiarray", "_reconstruct"},
    {"numpy.core.multiarray", "scalar"},
    {"numpy.core.numeric", "_frombuffer"},
    {"pandas", "DataFrame"},
    {"pandas", "Series"},
    {"pandas", "Index"},
    {"pandas", "RangeIndex"},
    {"pandas", "DatetimeIndex"},
    {"pandas", "TimedeltaIndex"},
    {"pandas", "MultiIndex"},
    {"pandas", "StringDtype"},
    {"pandas.core.frame", "DataFrame"},
    {"pandas.core.series", "Series"},
    {"pandas.core.indexes.base", "Index"},
    {"pandas.core.indexes.base", "_new_Index"},
    {"pandas.core.indexes.range", "RangeIndex"},
    {"pandas.core.indexes.datetimes", "DatetimeIndex"},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex"},
    {"pandas.core.indexes.timedeltas", "TimedeltaIndex"},
    {"pandas.core.indexes.timedeltas", "_new_TimedeltaIndex"},
    {"pandas.core.indexes.multi", "MultiIndex"},
    {"pandas.core.internals.managers", "BlockManager"},
    {"pandas.core.internals.managers", "SingleBlockManager"},
    {"pandas._libs.internals", "_unpickle_block"},
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"},
    {"pandas.arrays", "DatetimeArray"},
    {"pandas.arrays", "TimedeltaArray"},
    {"pandas.arrays", "StringArray"},
    {"pandas.arrays", "ArrowStringArray"},
    {"pandas.core.arrays.datetimes", "DatetimeArray"},
    {"pandas.core.arrays.timedeltas", "TimedeltaArray"},
    {"pandas.core.arrays.string_", "StringDtype"},
    {"pandas.core.arrays.string_", "StringArray"},
    {"pandas.core.arrays.string_arrow", "ArrowStringArray"},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"},
    {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"},
    {"pandas._libs.tslibs.nattype", "_nat_unpickle"},
    {"pyarrow.lib", "_restore_array"},
    {"pyarrow.lib", "py_buffer"},
    {"pyarrow.lib", "type_for_alias"},
};

// Frequencies of date-time indexes (Day, Minute, ...) are pickled as offset classes.
constexpr const char* kOffsetsModule = "pandas._libs.tslibs.offsets";

template <std::size_t N>
bool listed(const Global (&table)[N], const std::string& module, const std::string& name) {
  for (const Global& g : table) {
    if (module == g.module && name == g.name) return true;
  }
  return false;
}

bool is_offset_class(const std::string& name) {
  py::object offsets = py::module_::import(kOffsetsModule);
  if (!py::hasattr(offsets, name.c_str())) return false;
  py::object found = offsets.attr(name.c_str());
  return PyType_Check(found.ptr()) &&
         PyObject_IsSubclass(found.ptr(), offsets.attr("BaseOffset").ptr()) == 1;
}

// Arrow rebuilds an array from the pickled buffers as they stand; offsets that point
// past a buffer would be read later, out of bounds.  Each rebuilt array is checked
// whole before the reply may use it.
py::object checked_arrow_restore(py::object restore) {
  return py::cpp_function([restore](py::object state) -> py::object {
    py::object array = restore(state);
    try {
      array.attr("validate")(py::arg("full") = true);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      raise(pickle_mod().attr("UnpicklingError"),
            "malformed Arrow array in a reply: " + py::str(e.value()).cast<std::string>());
    }
    return array;
  }, py::name("_restore_array"));
}

// An Unpickler subclass whose find_class admits the globals `allowed` accepts.
template <typename Allowed>
py::object make_loader(const char* name, Allowed allowed) {
  py::object base = pickle_mod().attr("Unpickler");
  py::cpp_function find_class(
      [base, allowed](py::object self, py::str module, py::str global) -> py::object {
        std::string mod = module, nm = global;
        // Protocols 0-2 name the built-ins module by its old name.
        std::string canonical = mod == "__builtin__" ? "builtins" : mod;
        if (!allowed(canonical, nm)) {
          raise(pickle_mod().attr("UnpicklingError"),
                "refused to load " + mod + "." + nm + " from a reply: not a data type");
        }
        py::object found = base.attr("find_class")(self, module, global);
        if (canonical == "pyarrow.lib" && nm == "_restore_array") return checked_arrow_restore(found);
        return found;
      },
      py::name("find_class"), py::arg("self"), py::arg("module"), py::arg("name"));
  py::dict ns;
  ns["__module__"] = "orbisk.mod.talvo.utils.tlrpc";
  ns["find_class"] = bind_as_method(find_class);
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  return type(name, py::make_tuple(base), ns);
}

py::object restricted_loads(PyObject* loader, py::handle data) {
  py::object stream = io_mod().attr("BytesIO")(data);
  return py::handle(loader)(stream).attr("load")();
}

// ---------------------------------------------------------------------------
// Files in the user's root directory, text in the locale's encoding.

py::object locale_encoding() { return locale_mod().attr("getpreferredencoding")(false); }

py::object read_text(py::handle path) {
  // newline="" keeps the content exactly as stored, line ends included.
  py::object file = io_mod().attr("open")(path, "r", py::arg("encoding") = locale_encoding(),
                                          py::arg("newline") = "");
  try {
    py::object text = file.attr("read")();
    file.attr("close")();
    return text;
  } catch (...) {
    file.attr("close")();
    throw;
  }
}

// Replaces the file whole; a private file exists only ever with mode 600.
void write_text(py::handle path, py::handle text, bool is_private) {
  if (!PyUnicode_Check(text.ptr())) {
    raise(PyExc_TypeError, "expected text for " + py::str(path).cast<std::string>());
  }
  std::string bytes = text.attr("encode")(locale_encoding()).cast<std::string>();
  replace_file(path, bytes, is_private ? 0600 : 0666, is_private);
}

void write_notice(py::handle self, py::handle data) {
  if (!data.contains("notice")) return;
  py::object notice = data["notice"];
  if (notice.is_none()) return;
  write_text(self.attr("_notice_file"), py::str(notice), false);
}

// ---------------------------------------------------------------------------
// Login and refresh: POST {"passport", "action"} to base URL + "login"; the reply is
// JSON {"meta": {"code", "message"}, "data": {"token", "notice"}} whatever its status.

py::object post_login(py::handle self, py::handle passport, const char* action) {
  py::dict body;
  body["passport"] = passport;
  body["action"] = action;
  py::object url = self.attr("_compose_url")("login");
  py::object reply = requests_mod().attr("post")(url, py::arg("json") = body,
                                                  py::arg("timeout") = kLoginTimeoutSeconds);
  return reply.attr("json")();
}

bool accepted(py::handle reply) {
  return py::object(reply["meta"]["code"]).equal(py::int_(200));
}

void forget_working_token() { py::handle(g_token_memo).attr("cache_clear")(); }

// ---------------------------------------------------------------------------
// Operations of APIClient.

void init(py::object self, py::object encoding, py::object base_url) {
  self.attr("encoding") = encoding;
  self.attr("base_url") = truthy(base_url) ? base_url : py::type::of(self).attr("base_url");
  py::object root = setting_mod().attr("ROOT_PATH");
  py::object token_file = os_path().attr("join")(root, "auth");
  self.attr("_token_file") = token_file;
  self.attr("_refresh_token") =
      truthy(os_path().attr("exists")(token_file)) ? read_text(token_file) : py::none();
  self.attr("_notice_file") = os_path().attr("join")(root, "notice");
}

// Undecorated: the module wraps it in the class-wide time-limited memo.
py::object get_token(py::object self) {
  py::object passport = self.attr("_refresh_token");
  if (passport.is_none()) throw_api(py::str(kLoggedOut));
  py::object reply = post_login(self, passport, "refresh");
  if (!accepted(reply)) throw_api(py::str(kRefreshRefused));
  py::object data = reply["data"];
  py::object token = data["token"];
  self.attr("_refresh_token") = token;
  write_notice(self, data);
  return token;
}

py::object login(py::object self, py::object username, py::object password) {
  // The passport carries the password: it goes into the request body and nowhere else.
  py::object passport = b64encode()(pickle_mod().attr("dumps")(py::make_tuple(username, password)))
                            .attr("decode")("ascii");
  py::object reply = post_login(self, passport, "login");
  passport = py::none();
  if (!accepted(reply)) {
    py::object data = reply["data"];
    throw_api(truthy(data) ? data : py::object(reply["meta"]["message"]));
  }
  py::object data = reply["data"];
  py::object token = data["token"];
  if (!PyUnicode_Check(token.ptr())) raise(PyExc_TypeError, "the login reply's token is not text");
  self.attr("_refresh_token") = token;
  // A working token cached for the previous account must not serve the new one.
  forget_working_token();
  write_text(self.attr("_token_file"), token, true);
  write_notice(self, data);
  return py::bool_(true);
}

py::object logout(py::object self) {
  forget_working_token();
  self.attr("_refresh_token") = py::none();
  try {
    os_mod().attr("remove")(self.attr("_token_file"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
  return py::none();
}

py::object compose_url(py::object self, py::object path) { return py::object(self.attr("base_url")) + path; }

py::object handle_response(py::object self, py::object response) {
  py::object content = response.attr("content");
  if (!py::object(response.attr("status_code")).equal(py::int_(200))) {
    throw_api(content.attr("decode")(self.attr("encoding")));
  }
  py::object payload = restricted_loads(g_payload_loader, content);
  if (!PyBytes_Check(payload.ptr())) {
    raise(pickle_mod().attr("UnpicklingError"), "the reply does not hold a byte string");
  }
  py::object inflated = zlib_mod().attr("decompress")(payload);
  try {
    return msgpack_mod().attr("unpackb")(inflated, py::arg("raw") = false);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  // Not one MessagePack object: a pickle (frames arrive this way).
  return restricted_loads(g_reply_loader, inflated);
}

py::object request(py::object self, py::object method, py::object path, py::object headers,
                   py::object timeout, py::object timeout_retry, py::kwargs kwargs) {
  py::object url = self.attr("_compose_url")(path);
  py::dict all_headers;
  all_headers["serialize-type"] = "0";
  all_headers["x-consumer-sdk-version"] = package().attr("__version__");
  all_headers["Authorization"] = py::str("Bearer {}").format(self.attr("_get_token")());
  all_headers.attr("update")(headers);
  py::object body = pickle_mod().attr("dumps")(kwargs);
  py::object verb = method.attr("upper")();
  auto send = [&]() {
    return requests_mod().attr("request")(verb, url, py::arg("headers") = all_headers,
                                          py::arg("timeout") = timeout, py::arg("data") = body);
  };
  py::object tries = timeout_retry;
  while (tries > py::int_(0)) {
    py::object response;
    try {
      response = send();
    } catch (py::error_already_set& e) {
      if (!e.matches(read_timeout())) throw;
      tries = tries - py::int_(1);
      continue;
    }
    return self.attr("_handle_response")(response);
  }
  return self.attr("_handle_response")(send());
}

py::object get_call(py::object self, py::str func) {
  // Private and special names are never remote calls: hasattr, copy and display
  // probing must see an ordinary missing attribute.
  if (truthy(func.attr("startswith")("_"))) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                 Py_TYPE(self.ptr())->tp_name, func.ptr());
    throw py::error_already_set();
  }
  py::object table = self.attr("request_methods");
  if (!table.contains(func)) throw_api(py::str("该方法(%s)暂不支持.").attr("__mod__")(func));
  py::dict row = table[func];
  return partial()(self.attr("_request"), **row);
}

py::dict call_table() {
  struct Row {
    const char* name;
    int timeout;  // 0: the default of _request
  };
  static const Row kRows[] = {
      {"api_usage", 0},     {"instruments", 0}, {"trading_dates", 0}, {"sql_cache_store", 0},
      {"depot_request", 0}, {"data_array", 0},  {"all_api", 30},      {"run_api", 30},
      {"trade_api", 30},    {"upload_file", 30}, {"download_file", 30}, {"get_fundamentals", 60},
  };
  py::dict table;
  for (const Row& r : kRows) {
    py::dict row;
    row["_method"] = "POST";
    row["_path"] = std::string("api/sdk_") + r.name;
    if (r.timeout) row["_timeout"] = r.timeout;
    table[r.name] = row;
  }
  return table;
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(tlrpc, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  m.doc() = "Client of the platform's SDK web service.";
  setting_mod();  // the settings are part of this module's start

  g_payload_loader = make_loader("_PayloadUnpickler", [](const std::string& mod, const std::string& nm) {
                       return listed(kPayloadGlobals, mod, nm);
                     }).release().ptr();
  g_reply_loader = make_loader("_ReplyUnpickler", [](const std::string& mod, const std::string& nm) {
                     return listed(kReplyGlobals, mod, nm) || (mod == kOffsetsModule && is_offset_class(nm));
                   }).release().ptr();

  py::object cls = new_heap_class(m, "APIClient", py::make_tuple(py::module_::import("builtins").attr("object")),
                                  "Client of the platform's SDK service; a call name read as an "
                                  "attribute gives the remote call.");
  cls.attr("base_url") = os_mod().attr("environ").attr("get")("ORBISK_URL", kDefaultBaseUrl);
  cls.attr("request_methods") = call_table();
  cls.attr("__init__") = bind_as_method(py::cpp_function(
      &init, py::name("init"), py::arg("self"), py::arg("encoding") = "utf-8", py::arg("base_url") = py::none()));
  py::object ttl_cache = py::module_::import("cachetools.func").attr("ttl_cache");
  py::object memo = ttl_cache(py::arg("maxsize") = 1, py::arg("ttl") = kTokenTtlSeconds)(
      py::cpp_function(&get_token, py::name("_get_token"), py::arg("self"),
                       "A working token: the cached one, else one obtained by a refresh."));
  g_token_memo = memo.inc_ref().ptr();
  cls.attr("_get_token") = memo;
  cls.attr("login") = bind_as_method(py::cpp_function(&login, py::name("login"), py::arg("self"),
                                                      py::arg("username"), py::arg("password"),
                                                      "Logs in and keeps the token in the token file."));
  cls.attr("logout") = bind_as_method(py::cpp_function(&logout, py::name("logout"), py::arg("self"),
                                                       "Forgets the token and removes the token file."));
  cls.attr("_compose_url") =
      bind_as_method(py::cpp_function(&compose_url, py::name("_compose_url"), py::arg("self"), py::arg("path")));
  cls.attr("_handle_response") = bind_as_method(
      py::cpp_function(&handle_response, py::name("_handle_response"), py::arg("self"), py::arg("response")));
  cls.attr("_request") = bind_as_method(py::cpp_function(
      &request, py::name("_request"), py::arg("self"), py::arg("_method") = "POST", py::arg("_path") = "",
      py::arg("_headers") = py::dict(), py::arg("_timeout") = 10, py::arg("_timeout_retry") = 1));
  cls.attr("__getattr__") =
      bind_as_method(py::cpp_function(&get_call, py::name("__getattr__"), py::arg("self"), py::arg("func")));
  m.attr("APIClient") = cls;
  m.attr("tl_api") = cls();
}
