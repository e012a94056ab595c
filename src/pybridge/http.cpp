#include "pybridge/http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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
const Imported socket_type("_socket", "socket");
const Imported timer_cls("threading", "Timer");
const Imported session_cls("requests", "Session");
const Imported adapter_cls("requests.adapters", "HTTPAdapter");
const Imported atexit_register("atexit", "register");
const Imported register_at_fork("os", "register_at_fork");
// The socket type's own fileno, called unbound: no subclass's Python override runs.
const Kept socket_fileno([] { return get(socket_type(), ORBISK_NAME("fileno")); });

// The module's pool classes: {"http": ..., "https": ...}, kept for the process,
// and the module's name, which the kit's functions carry.
PyObject* g_watched_pools = nullptr;
std::string g_module_name;

// What the watchdog and the exit hook shut: (the connections the exchange
// opened, the sockets they connected, [expired, finished]).
enum Flag { kExpired = 0, kFinished = 1 };

// An exchange in flight, on its thread's stack.  Read and written with the GIL held.
struct Running {
  PyObject* state;       // borrowed: the tuple above
  PyObject* watchdog;    // borrowed: its Timer
  unsigned long thread;  // the thread it runs on
  bool own_failure = false;
};
thread_local Running* t_running = nullptr;
// Every exchange in flight, for the exit hook (GIL).
std::vector<Running*>* g_in_flight = new std::vector<Running*>;

// Once the interpreter exits (the atexit hook ran), an exchange on another
// thread stops where it stands instead of going on: left to run, a daemon
// thread would be stopped by the interpreter at its next take of the GIL, and
// the unwinding of compiled frames without the GIL crashes the process.
bool g_exiting = false;
unsigned long g_exit_thread = 0;
struct Parking {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<unsigned long> threads;  // the threads that stopped
};
Parking* g_park = new Parking;  // never destroyed: parked threads outlive exit()
constexpr double kExitWait = 2.0;  // seconds the exit hook waits for exchanges to stop

// The clock of time.monotonic, read without a call into Python per chunk.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The thread gives up the GIL for good and waits for the process to end.
[[noreturn]] void park() {
  {
    std::lock_guard<std::mutex> lock(g_park->mutex);
    g_park->threads.push_back(PyThread_get_thread_ident());
  }
  g_park->changed.notify_all();
  PyEval_SaveThread();
  for (;;) pause();
}

// Called with the GIL at every point where an exchange comes back from Python.
void park_if_exiting() {
  if (g_exiting && PyThread_get_thread_ident() != g_exit_thread) park();
}

bool expired(const Running& r) { return PyList_GET_ITEM(PyTuple_GET_ITEM(r.state, 2), kExpired) == Py_True; }

// Raises one of the module's errors, marked as the kit's own report (not a
// transport failure that the watchdog caused).  Once the watchdog has fired,
// what arrived may have been cut anywhere (a header line half read reads as a
// whole one): every failure is then the budget's.
[[noreturn]] void report(py::handle cls, const std::string& message) {
  if (t_running) t_running->own_failure = !expired(*t_running);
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
  park_if_exiting();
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
      chunk = call(read1, kReadChunk, "decode_content"_kw = false);
      park_if_exiting();
    } catch (py::error_already_set& e) {
      park_if_exiting();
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

// connect() of a watched connection class: the connection is listed before it
// connects (the watchdog shuts its socket while it connects or shakes hands), the
// socket after (the response keeps reading it once the connection lets it go).
// state: (the connection class it derives from,)
py::object watched_connect(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  park_if_exiting();
  if (args.size() < 1) raise(PyExc_TypeError, "connect() takes the connection");
  Running* running = t_running;
  if (running && PyList_Append(PyTuple_GET_ITEM(running->state, 0), args[0].ptr()) != 0) {
    throw py::error_already_set();
  }
  py::object result = call_with(get(st[0], ORBISK_NAME("connect")), args, kwargs);
  park_if_exiting();
  if (running && t_running == running) {
    py::object sock = get_optional(args[0], ORBISK_NAME("sock"));
    if (sock && PyList_Append(PyTuple_GET_ITEM(running->state, 1), sock.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return result;
}

// Shuts a socket down (both ways), so that a thread reading it wakes at once.
// Its descriptor is read and shut while this thread holds the GIL, so the
// socket cannot be closed (and its number reused) in between; and nothing here
// gives the GIL up or runs Python code, so the interpreter cannot stop this
// thread inside compiled code at exit.
void shut_socket(PyObject* sock) {
  PyObject* type = socket_type().ptr();
  if (!PyObject_TypeCheck(sock, reinterpret_cast<PyTypeObject*>(type))) return;
  PyObject* fd_obj = PyObject_CallOneArg(socket_fileno().ptr(), sock);
  if (!fd_obj) {
    PyErr_Clear();
    return;
  }
  long fd = PyLong_AsLong(fd_obj);
  Py_DECREF(fd_obj);
  if (fd == -1 && PyErr_Occurred()) PyErr_Clear();
  if (fd >= 0) ::shutdown(static_cast<int>(fd), SHUT_RDWR);
}

// The watchdog's action, and the exit hook's: unless the exchange has
// finished, marks it expired and shuts every socket it opened.
void shut_exchange(PyObject* state) {
  PyObject* flags = PyTuple_GET_ITEM(state, 2);
  if (PyList_GET_ITEM(flags, kFinished) == Py_True) return;
  Py_INCREF(Py_True);
  PyList_SetItem(flags, kExpired, Py_True);
  // Snapshots: the lists do not change under us (the GIL is held throughout),
  // but the references are ours while we look.
  py::object connections = steal(PyList_GetSlice(PyTuple_GET_ITEM(state, 0), 0, PY_SSIZE_T_MAX));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(connections.ptr()); ++i) {
    // The instance's own attribute: no descriptor, no Python code.
    PyObject* dict = PyObject_GenericGetDict(PyList_GET_ITEM(connections.ptr(), i), nullptr);
    if (!dict) {
      PyErr_Clear();
      continue;
    }
    py::object held_dict = py::reinterpret_steal<py::object>(dict);
    PyObject* sock = PyDict_GetItemWithError(dict, ORBISK_NAME("sock").ptr());
    if (sock) {
      py::object held = py::reinterpret_borrow<py::object>(sock);
      shut_socket(held.ptr());
    } else {
      PyErr_Clear();
    }
  }
  py::object sockets = steal(PyList_GetSlice(PyTuple_GET_ITEM(state, 1), 0, PY_SSIZE_T_MAX));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sockets.ptr()); ++i) shut_socket(PyList_GET_ITEM(sockets.ptr(), i));
}

py::object watchdog_fired(const py::tuple& st, const py::args&, const py::kwargs&) {
  shut_exchange(st[0].ptr());
  return py::none();
}

// At exit (atexit, before the interpreter stops its daemon threads): every
// exchange in flight on another thread is shut, its watchdog cancelled, and
// each is waited for, a while, to stop where it stands (park_if_exiting).
py::object exit_hook(const py::tuple&, const py::args&, const py::kwargs&) {
  g_exiting = true;
  g_exit_thread = PyThread_get_thread_ident();
  std::vector<unsigned long> waiting;
  for (Running* r : *g_in_flight) {
    if (r->thread == g_exit_thread) continue;
    waiting.push_back(r->thread);
    shut_exchange(r->state);
    try {
      call_method(r->watchdog, ORBISK_NAME("cancel"));
    } catch (py::error_already_set&) {
    }
  }
  if (!waiting.empty()) {
    // The GIL is taken back (leaving this block) before any Python object is touched.
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lock(g_park->mutex);
    g_park->changed.wait_for(lock, std::chrono::duration<double>(kExitWait), [&] {
      return std::all_of(waiting.begin(), waiting.end(), [](unsigned long thread) {
        return std::find(g_park->threads.begin(), g_park->threads.end(), thread) != g_park->threads.end();
      });
    });
  }
  return py::none();
}

// In a forked child only the forking thread goes on: the other exchanges are
// the parent's, and their sockets too.
py::object after_fork_in_child(const py::tuple&, const py::args&, const py::kwargs&) {
  unsigned long self = PyThread_get_thread_ident();
  std::erase_if(*g_in_flight, [self](Running* r) { return r->thread != self; });
  return py::none();
}

}  // namespace

void prepare_bounded_http(py::module_& m) {
  if (g_watched_pools) return;
  g_module_name = PyModule_GetName(m.ptr());
  py::module_ pools = py::module_::import("urllib3.connectionpool");
  py::module_ connections = py::module_::import("urllib3.connection");
  py::dict classes;
  for (auto [scheme, base_name, conn_name, name, watched_conn] :
       {std::tuple{"http", "HTTPConnectionPool", "HTTPConnection", "_WatchedHTTPPool", "_WatchedHTTPConnection"},
        std::tuple{"https", "HTTPSConnectionPool", "HTTPSConnection", "_WatchedHTTPSPool", "_WatchedHTTPSConnection"}}) {
    py::object conn_base = connections.attr(conn_name);
    py::object conn_cls = ClassBuilder(m, watched_conn, nullptr, py::make_tuple(conn_base))
                              .unlisted()
                              .attr("connect", make_function(&watched_connect, py::make_tuple(conn_base),
                                                             (std::string(watched_conn) + ".connect").c_str(),
                                                             g_module_name.c_str()))
                              .finish();
    classes[scheme] = ClassBuilder(m, name, nullptr, py::make_tuple(pools.attr(base_name)))
                          .unlisted()
                          .attr("ConnectionCls", conn_cls)
                          .finish();
  }
  g_watched_pools = keep(classes);
  call(atexit_register(), make_function(&exit_hook, py::tuple(), "bounded_exchange_exit", g_module_name.c_str()));
  call(register_at_fork(), "after_in_child"_kw = make_function(&after_fork_in_child, py::tuple(),
                                                               "bounded_exchange_after_fork",
                                                               g_module_name.c_str()));
}

py::object bounded_exchange(py::handle method, py::handle url, py::dict options, py::handle per_wait,
                            const HttpLimits& lim, const HttpErrors& errors) {
  if (!g_watched_pools) raise(PyExc_RuntimeError, "prepare_bounded_http was not called");
  park_if_exiting();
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
  py::list flags;
  flags.append(py::bool_(false));  // kExpired
  flags.append(py::bool_(false));  // kFinished
  py::tuple state = py::make_tuple(py::list(), py::list(), flags);
  py::object watchdog = call(timer_cls(), py::float_(lim.budget),
                             make_function(&watchdog_fired, py::make_tuple(state), "shut_connections",
                                           g_module_name.c_str()));
  set(watchdog, ORBISK_NAME("daemon"), py::bool_(true));
  Running running{state.ptr(), watchdog.ptr(), PyThread_get_thread_ident()};
  Running* outer = t_running;
  t_running = &running;
  g_in_flight->push_back(&running);
  // Once finished, a watchdog that fires late (it may already be on its way)
  // does nothing: the flag is read with the GIL held, as it is set here.
  auto finish = [&]() {
    PyList_SetItem(flags.ptr(), kFinished, py::bool_(true).release().ptr());
    std::erase(*g_in_flight, &running);
    t_running = outer;
    call_method(watchdog, ORBISK_NAME("cancel"));
    call_method(session, ORBISK_NAME("close"));
    park_if_exiting();
  };
  try {
    call_method(watchdog, ORBISK_NAME("start"));
    py::object response = get(session, ORBISK_NAME("request"))(method, url, **options);
    park_if_exiting();
    try {
      py::bytes body = read_body(url, response, lim, errors, deadline);
      // The end of a body the watchdog cut (or of headers it cut) is no reply.
      if (expired(running)) over_budget(url, lim, errors);
      set(response, ORBISK_NAME("_content"), body);
      set(response, ORBISK_NAME("_content_consumed"), py::bool_(true));
      call_method(response, ORBISK_NAME("close"));
    } catch (abi::__forced_unwind&) {
      throw;  // the interpreter stops this thread: no Python from here
    } catch (...) {
      call_method(response, ORBISK_NAME("close"));
      throw;
    }
    finish();
    return response;
  } catch (py::error_already_set& e) {
    park_if_exiting();
    finish();
    // Once the budget has run out (the watchdog shut the connections, or a
    // wait timed out before it could), whatever the transport reports is the
    // budget's error; a connect that timed out stays one.
    if ((expired(running) || now() > deadline) && !running.own_failure &&
        !e.matches(get(requests_exceptions(), ORBISK_NAME("ConnectTimeout")))) {
      over_budget(url, lim, errors);
    }
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    finish();
    throw;
  }
}

}  // namespace orbisk
