#include "pybridge/http.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>

#include "pybridge/classes.h"
#include "pybridge/functions.h"

namespace orbisk {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

const Imported urlsplit("urllib.parse", "urlsplit");
const Imported urljoin("urllib.parse", "urljoin");
const Imported zlib_mod("zlib");
const Imported requests_exceptions("requests.exceptions");
const Imported urllib3_exceptions("urllib3.exceptions");
const Imported socket_cls("socket", "socket");
const Imported timer_cls("threading", "Timer");
const Imported session_cls("requests", "Session");
const Imported adapter_cls("requests.adapters", "HTTPAdapter");

// The module's pool classes: {"http": ..., "https": ...}, kept for the process,
// and the module's name, which the kit's functions carry.
PyObject* g_watched_pools = nullptr;
std::string g_module_name;

// The exchange running on this thread: the connections it opened (a list the
// watchdog shuts) and whether a failure is the kit's own report.
struct Running {
  PyObject* connections;  // borrowed
  bool own_failure = false;
};
thread_local Running* t_running = nullptr;

// The clock of time.monotonic, read without a call into Python per chunk.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Raises one of the module's errors, marked as the kit's own report (not a
// transport failure that the watchdog caused).
[[noreturn]] void report(py::handle cls, const std::string& message) {
  if (t_running) t_running->own_failure = true;
  raise_instance(call(cls, py::str(message)));
}

std::string text_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

[[noreturn]] void over_budget(py::handle url, const HttpLimits& lim, const HttpErrors& errors) {
  std::ostringstream text;
  text << "the reply of " << text_of(url) << " did not arrive within " << errors.budget_name << " of " << lim.budget
       << " seconds";
  report(errors.over_budget, text.str());
}

[[noreturn]] void too_large(py::handle url, const HttpLimits& lim, const HttpErrors& errors, const char* how) {
  report(errors.too_large,
         "the reply of " + text_of(url) + " " + how + " max_body_bytes (" + std::to_string(lim.max_body) + ")");
}

py::tuple origin_of(py::handle url) {
  py::object parts = call(urlsplit(), url);
  py::object scheme = call_method(get(parts, ORBISK_NAME("scheme")), ORBISK_NAME("lower"));
  py::object host = get(parts, ORBISK_NAME("hostname"));
  py::object port = get(parts, ORBISK_NAME("port"));
  if (port.is_none()) port = py::int_(equals(scheme, ORBISK_NAME("https")) ? 443 : 80);
  return py::make_tuple(scheme, host, port);
}

// The response hook sees each reply before requests follows it: a redirect that
// leaves the origin (another host or port, or https to http) would resend the
// request, with whatever it carries, elsewhere, so it ends the exchange.
// state: (the origin of the request, the error class of a refusal)
py::object check_redirect(const py::tuple& st, const py::args& args, const py::kwargs&) {
  if (args.size() < 1) raise(PyExc_TypeError, "the response hook takes the response");
  py::object response = args[0];
  if (!truthy(get(response, ORBISK_NAME("is_redirect")))) return py::none();
  py::object location = item(get(response, ORBISK_NAME("headers")), ORBISK_NAME("location"));
  py::object target = call(urljoin(), get(response, ORBISK_NAME("url")), location);
  if (!equals(origin_of(target), st[0])) {
    call_method(response, ORBISK_NAME("close"));
    report(st[1], "refused a redirect to another origin: " + text_of(target));
  }
  // Its body is not read: requests would read it without bound.
  set(response, ORBISK_NAME("_content"), py::bytes(""));
  set(response, ORBISK_NAME("_content_consumed"), py::bool_(true));
  return py::none();
}

bool gzip_like(const std::string& encoding) { return encoding == "gzip" || encoding == "x-gzip"; }

// Reads the body under the deadline and the cap; Content-Encoding gzip and
// deflate are inflated here under the same cap, so a compression bomb stops there.
py::bytes read_body(py::handle url, py::handle response, const HttpLimits& lim, const HttpErrors& errors,
                    double deadline) {
  py::object headers = get(response, ORBISK_NAME("headers"));
  py::object length = call_method(headers, ORBISK_NAME("get"), ORBISK_NAME("Content-Length"));
  if (!length.is_none()) {
    try {
      if (py::int_(length).cast<long long>() > lim.max_body) too_large(url, lim, errors, "is larger than");
    } catch (py::error_already_set& e) {
      // Not a number, or too large even for a long long.
      if (e.matches(PyExc_OverflowError)) too_large(url, lim, errors, "is larger than");
      if (!e.matches(PyExc_ValueError)) throw;
    } catch (py::cast_error&) {
      too_large(url, lim, errors, "is larger than");
    }
  }
  py::object declared = call_method(headers, ORBISK_NAME("get"), ORBISK_NAME("Content-Encoding"), ORBISK_NAME(""));
  std::string encoding =
      call_method(call_method(py::str(declared), ORBISK_NAME("strip")), ORBISK_NAME("lower")).cast<std::string>();
  py::object decoder = py::none();
  bool deflate = false;
  if (gzip_like(encoding)) {
    decoder = call_method(zlib_mod(), ORBISK_NAME("decompressobj"), py::int_(16 + 15));
  } else if (encoding == "deflate") {
    deflate = true;  // zlib-wrapped or raw: told by the first bytes
  } else if (!encoding.empty() && encoding != "identity") {
    report(errors.refused, "the reply of " + text_of(url) + " uses an unsupported content encoding: " + encoding);
  }
  py::object read1 = get(get(response, ORBISK_NAME("raw")), ORBISK_NAME("read1"));
  std::string body;
  long long wire = 0;
  for (;;) {
    if (now() > deadline) over_budget(url, lim, errors);
    py::bytes chunk;
    try {
      chunk = read1(kReadChunk, py::arg("decode_content") = false);
    } catch (py::error_already_set& e) {
      // As requests itself reports failures while reading a body.
      if (e.matches(get(urllib3_exceptions(), ORBISK_NAME("ReadTimeoutError")))) {
        if (now() > deadline) over_budget(url, lim, errors);
        raise(get(requests_exceptions(), ORBISK_NAME("ConnectionError")), text_of(e.value()));
      }
      if (e.matches(get(urllib3_exceptions(), ORBISK_NAME("ProtocolError")))) {
        raise(get(requests_exceptions(), ORBISK_NAME("ChunkedEncodingError")), text_of(e.value()));
      }
      throw;
    }
    std::string_view piece = chunk;
    if (piece.empty()) break;
    wire += static_cast<long long>(piece.size());
    if (wire > lim.max_body) too_large(url, lim, errors, "is larger than");
    if (deflate && decoder.is_none()) {
      unsigned char b0 = piece[0];
      decoder = call_method(zlib_mod(), ORBISK_NAME("decompressobj"), py::int_((b0 & 0x0f) == 8 ? 15 : -15));
    }
    if (decoder.is_none()) {
      body.append(piece);
      continue;
    }
    long long room = lim.max_body + 1 - static_cast<long long>(body.size());
    body.append(call_method(decoder, ORBISK_NAME("decompress"), chunk, py::int_(room)).cast<std::string>());
    if (static_cast<long long>(body.size()) > lim.max_body) too_large(url, lim, errors, "inflates beyond");
  }
  if (!decoder.is_none()) {
    long long room = lim.max_body + 1 - static_cast<long long>(body.size());
    body.append(call_method(decoder, ORBISK_NAME("decompress"), py::bytes(""), py::int_(room)).cast<std::string>());
    if (static_cast<long long>(body.size()) > lim.max_body) too_large(url, lim, errors, "inflates beyond");
    if (!truthy(get(decoder, ORBISK_NAME("eof")))) {
      raise(get(requests_exceptions(), ORBISK_NAME("ContentDecodingError")), "truncated compressed body");
    }
  }
  return py::bytes(body);
}

// _get_conn of a watched pool.  state: (the pool class it derives from,)
py::object watched_get_conn(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  py::object conn = call_with(get(st[0], ORBISK_NAME("_get_conn")), args, kwargs);
  if (t_running != nullptr && PyList_Append(t_running->connections, conn.ptr()) != 0) {
    throw py::error_already_set();
  }
  return conn;
}

// The watchdog's action.  state: (the exchange's connections, [expired]).
py::object shut_connections(const py::tuple& st, const py::args&, const py::kwargs&) {
  PyList_SetItem(st[1].ptr(), 0, py::bool_(true).release().ptr());
  for (py::handle conn : st[0]) {
    py::object sock = get_optional(conn, ORBISK_NAME("sock"));
    if (!sock || sock.is_none()) continue;
    try {
      call(get(socket_cls(), ORBISK_NAME("shutdown")), sock, py::int_(2));  // SHUT_RDWR; the reader wakes at once
    } catch (py::error_already_set&) {
    }
  }
  return py::none();
}

}  // namespace

void prepare_bounded_http(py::module_& m) {
  if (g_watched_pools) return;
  g_module_name = PyModule_GetName(m.ptr());
  py::module_ pools = py::module_::import("urllib3.connectionpool");
  py::dict classes;
  for (auto [scheme, base_name, name] : {std::tuple{"http", "HTTPConnectionPool", "_WatchedHTTPPool"},
                                         std::tuple{"https", "HTTPSConnectionPool", "_WatchedHTTPSPool"}}) {
    py::object base = pools.attr(base_name);
    classes[scheme] = ClassBuilder(m, name, nullptr, py::make_tuple(base))
                          .unlisted()
                          .attr("_get_conn", make_function(&watched_get_conn, py::make_tuple(base),
                                                           (std::string(name) + "._get_conn").c_str(),
                                                           g_module_name.c_str()))
                          .finish();
  }
  g_watched_pools = keep(classes);
}

py::object bounded_exchange(py::handle method, py::handle url, py::dict options, py::handle per_wait,
                            const HttpLimits& lim, const HttpErrors& errors) {
  if (!g_watched_pools) raise(PyExc_RuntimeError, "prepare_bounded_http was not called");
  double deadline = now() + lim.budget;
  py::object wait = py::reinterpret_borrow<py::object>(per_wait);
  if (!PyBool_Check(per_wait.ptr()) && (PyLong_Check(per_wait.ptr()) || PyFloat_Check(per_wait.ptr()))) {
    wait = py::float_(std::min(per_wait.cast<double>(), lim.budget));
  } else if (per_wait.is_none()) {
    wait = py::float_(lim.budget);
  }
  py::dict hooks;
  hooks["response"] = make_function(&check_redirect, py::make_tuple(origin_of(url), errors.refused), "redirect_guard",
                                    g_module_name.c_str());
  options["timeout"] = wait;
  options["stream"] = true;
  options["hooks"] = hooks;

  py::object session = call(session_cls());
  py::object adapter = call(adapter_cls());
  set(get(adapter, ORBISK_NAME("poolmanager")), ORBISK_NAME("pool_classes_by_scheme"),
      call_method(py::handle(g_watched_pools), ORBISK_NAME("copy")));
  call_method(session, ORBISK_NAME("mount"), ORBISK_NAME("http://"), adapter);
  call_method(session, ORBISK_NAME("mount"), ORBISK_NAME("https://"), adapter);
  py::list connections;
  py::list expired;
  expired.append(py::bool_(false));
  py::object watchdog = call(timer_cls(), py::float_(lim.budget),
                             make_function(&shut_connections, py::make_tuple(connections, expired),
                                           "shut_connections", g_module_name.c_str()));
  set(watchdog, ORBISK_NAME("daemon"), py::bool_(true));
  Running running{connections.ptr()};
  Running* outer = t_running;
  t_running = &running;
  auto finish = [&]() {
    t_running = outer;
    call_method(watchdog, ORBISK_NAME("cancel"));
    call_method(session, ORBISK_NAME("close"));
  };
  try {
    call_method(watchdog, ORBISK_NAME("start"));
    py::object response = get(session, ORBISK_NAME("request"))(method, url, **options);
    try {
      py::bytes body = read_body(url, response, lim, errors, deadline);
      set(response, ORBISK_NAME("_content"), body);
      set(response, ORBISK_NAME("_content_consumed"), py::bool_(true));
      call_method(response, ORBISK_NAME("close"));
    } catch (...) {
      call_method(response, ORBISK_NAME("close"));
      throw;
    }
    finish();
    return response;
  } catch (py::error_already_set& e) {
    finish();
    // Once the budget has run out (the watchdog has shut the connections, or
    // requests' own wait, the budget too, ended first), whatever the transport
    // reports is the budget running out; a connect that timed out stays one.
    if ((truthy(expired[0]) || now() > deadline) && !running.own_failure &&
        !e.matches(get(requests_exceptions(), ORBISK_NAME("ConnectTimeout")))) {
      over_budget(url, lim, errors);
    }
    throw;
  } catch (...) {
    finish();
    throw;
  }
}

}  // namespace orbisk
