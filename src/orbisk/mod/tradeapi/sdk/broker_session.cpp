// The framed TCP session to the broker terminal: one connection, one reader
// thread, per-type packet queues, request/reply matching and client
// authentication.
//
// NimboSession is an ordinary Python class (fields in __dict__) whose methods
// are C++.  The reader reads large chunks of a duplicate of the socket's
// descriptor with the GIL released (so it never reads a descriptor that `close`
// may have closed and the system handed out again), cuts frames with the typed
// decoder of native/terminal_frames and takes the GIL once per chunk to queue
// its packets.  It holds the session weakly, so a session dropped without
// `close` is collected and its finaliser closes it.
//
// When the session goes (the terminal hangs up, the reader fails, or `close`),
// every receiver blocked in `recv_packet` is woken with the disconnection item,
// and a later receiver that would wait on an empty queue is told at once: the
// receivers register in `_waiting` while they wait.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "native/gbk_json.h"
#include "native/terminal_frames.h"
#include "pybridge/class_call.h"
#include "pybridge/classes.h"
#include "pybridge/functions.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.tradeapi.sdk.broker_session";
constexpr const char* kLost = "服务端连接断开。";
constexpr const char* kRefused = "认证失败，请确认客户端是否开启";
constexpr const char* kMask = "******";
constexpr long kAuthReqType = 594176;
constexpr std::size_t kChunk = 256 * 1024;
constexpr int kDebug = 10;  // logging.DEBUG

const Export queue_module("queue", "queue");
const Export threading_module("threading", "threading");
const Export packet_type_enum("PacketType", "orbisk.mod.tradeapi.sdk.common.broker_enums:PacketType");
const Export name_dict("NameDict", "orbisk.mod.tradeapi.sdk.utils:NameDict");
const Imported json_decode_error("json", "JSONDecodeError");
const Imported json_encoder("json", "JSONEncoder");
const Imported json_decoder("json", "JSONDecoder");
const Imported queue_empty("queue", "Empty");
const Imported simple_queue("queue", "SimpleQueue");
const Imported re_compile("re", "compile");
const Imported re_ignorecase("re", "IGNORECASE");
const Imported weak_set("weakref", "WeakSet");
const Imported socket_module("socket");
const Imported register_atexit("threading", "_register_atexit");
// The package logger, read at each use.
const ModuleGlobal system_log("orbisk.utils.logger", "system_log");
const ModuleGlobal session_class(kModule, "NimboSession");

const Signature kSendPacket("send_packet", {"packet_type", "data"});
const Signature kRecvPacket("recv_packet", {"packet_type=None", "queue=None"});
const Signature kEncodeJsonData("_encode_json_data", {"d"});
const Signature kDecodeJsonData("_decode_json_data", {"d"});
const Signature kRequestJson("request_json", {"args"});
// begin: the frame marker, b"\xaa" when None; max_body_bytes: the class's cap when None.
const Signature kDecodeFrames("_decode_frames", {"chunks", "begin=None", "max_body_bytes=None"});

// Objects made once at import and kept for the process.
const Kept g_members[5];     // PacketType member by type number (1, 2, 4)
const Kept g_encoder;        // json.JSONEncoder(separators=(",", ":"))
const Kept g_scan_once;      // the C scanner of a json.JSONDecoder
const Kept g_raw_secret;     // pattern masking credentials in undecodable bodies
const Kept g_lost_item;      // (-1, "服务端连接断开。")
const Kept g_open_sessions;  // weakref.WeakSet of sessions not yet gone
const Kept g_recv_data;      // the class's own _recv_data entry

py::handle member_of(std::uint32_t type) { return g_members[type](); }

// ---------------------------------------------------------------------------
// JSON bodies.

bool is_secret_key(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  const int kind = PyUnicode_KIND(key.ptr());
  const void* data = PyUnicode_DATA(key.ptr());
  std::string k;
  for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(key.ptr()); i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == '_' || c == '-') continue;
    k.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c < 0x80 ? char(c) : '?');
  }
  for (const char* word : {"password", "passwd", "pwd", "token", "authcode"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

// A copy of a body's object with every credential value masked, at any depth;
// sets `found` when there was one.
py::object masked(py::handle obj, bool& found) {
  check_c_stack();
  if (PyDict_Check(obj.ptr())) {
    py::dict out;
    py::object items = steal(PyDict_Items(obj.ptr()));
    for (py::handle pair : items) {
      py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0);
      if (is_secret_key(key)) {
        found = true;
        out[key] = py::str(kMask);
      } else {
        out[key] = masked(PyTuple_GET_ITEM(pair.ptr(), 1), found);
      }
    }
    return out;
  }
  if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    py::object values = steal(PySequence_List(obj.ptr()));
    py::list out;
    for (py::handle v : values) out.append(masked(v, found));
    return out;
  }
  return py::reinterpret_borrow<py::object>(obj);
}

// The body bytes of a JSON text made by the encoder (ASCII, so its GBK bytes
// are the text's own).
py::bytes text_bytes(py::handle text) {
  if (PyUnicode_IS_ASCII(text.ptr())) {
    return steal(PyBytes_FromStringAndSize(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                                           PyUnicode_GET_LENGTH(text.ptr())));
  }
  return steal(PyUnicode_AsEncodedString(text.ptr(), "gbk", "strict"));
}

py::bytes encode_body(py::handle data) { return text_bytes(call_method(g_encoder(), ORBISK_NAME("encode"), data)); }

Py_ssize_t skip_json_space(PyObject* text, Py_ssize_t i) {
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  while (i < n) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++i;
  }
  return i;
}

[[noreturn]] void raise_json_error(const char* message, py::handle text, Py_ssize_t pos) {
  py::object error = call(json_decode_error(), py::str(message), text, py::int_(pos));
  raise_instance(error);
}

// json.loads of a text, with its errors: the C scanner, the whitespace and
// trailing-data rules of the json module around it.
py::object parse_json_text(py::handle text) {
  PyObject* s = text.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n > 0 && PyUnicode_READ_CHAR(s, 0) == 0xFEFF) {
    raise_json_error("Unexpected UTF-8 BOM (decode using utf-8-sig)", text, 0);
  }
  Py_ssize_t start = skip_json_space(s, 0);
  PyObject* argv[] = {nullptr, s, nullptr};
  py::object at = py::int_(start);
  argv[2] = at.ptr();
  PyObject* r = PyObject_Vectorcall(g_scan_once().ptr(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) throw py::error_already_set();
    Py_ssize_t where;
    {
      py::error_already_set stop;  // taken, not chained to the error below (as `from None`)
      where = py::reinterpret_borrow<py::object>(stop.value()).attr("value").cast<Py_ssize_t>();
    }
    raise_json_error("Expecting value", text, where);
  }
  py::tuple pair = py::reinterpret_steal<py::tuple>(r);
  Py_ssize_t end = skip_json_space(s, pair[1].cast<Py_ssize_t>());
  if (end != n) raise_json_error("Extra data", text, end);
  return pair[0];
}

// GBK pairs as the platform's codec decodes them, looked up once (on the first
// body that is not pure ASCII).
const GbkPairs& gbk_pairs() {
  static GbkPairs* table = nullptr;
  if (!table) {
    auto fresh = std::make_unique<GbkPairs>(65536, 0);
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
      for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
        const char pair[2] = {char(lead), char(trail)};
        PyObject* text = PyUnicode_Decode(pair, 2, "gbk", "strict");
        if (!text) {
          if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
          PyErr_Clear();
          continue;
        }
        if (PyUnicode_GET_LENGTH(text) == 1) (*fresh)[lead << 8 | trail] = PyUnicode_READ_CHAR(text, 0);
        Py_DECREF(text);
      }
    }
    table = fresh.release();
  }
  return *table;
}

// Python objects of a JSON text, for read_gbk_json; any failure gives up (the
// exact road then raises what the json module raises).
class ObjectBuilder {
 public:
  bool null() { return put(py::none().release().ptr()); }
  bool boolean(bool b) { return put(py::bool_(b).release().ptr()); }
  bool integer(std::string_view digits) { return put(PyLong_FromString(std::string(digits).c_str(), nullptr, 10)); }
  bool real(std::string_view text) {
    double v = PyOS_string_to_double(std::string(text).c_str(), nullptr, nullptr);
    if (v == -1.0 && PyErr_Occurred()) return give_up();
    return put(PyFloat_FromDouble(v));
  }
  bool nan() { return put(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN())); }
  bool infinity(bool negative) {
    return put(PyFloat_FromDouble(negative ? -std::numeric_limits<double>::infinity()
                                           : std::numeric_limits<double>::infinity()));
  }
  bool string(const std::u32string& s) { return put(text(s)); }
  bool begin_array() { return open(PyList_New(0)); }
  bool begin_object() { return open(PyDict_New()); }
  bool key(const std::u32string& s) {
    PyObject* k = text(s);
    if (!k) return give_up();
    keys_.back() = py::reinterpret_steal<py::object>(k);
    return true;
  }
  bool end_array() { return close(); }
  bool end_object() { return close(); }
  py::object result() { return std::move(result_); }

 private:
  static PyObject* text(const std::u32string& s) {
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), Py_ssize_t(s.size()));
  }
  static bool give_up() {
    PyErr_Clear();
    return false;
  }
  // Adds a new reference to the innermost open container (or makes it the result).
  bool put(PyObject* v) {
    if (!v) return give_up();
    py::object value = py::reinterpret_steal<py::object>(v);
    if (open_.empty()) {
      result_ = std::move(value);
      return true;
    }
    PyObject* top = open_.back().ptr();
    int rc = PyList_CheckExact(top) ? PyList_Append(top, v) : PyDict_SetItem(top, keys_.back().ptr(), v);
    return rc == 0 || give_up();
  }
  bool open(PyObject* container) {
    if (!container) return give_up();
    open_.push_back(py::reinterpret_steal<py::object>(container));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    py::object done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return put(done.release().ptr());
  }

  std::vector<py::object> open_;
  std::vector<py::object> keys_;
  py::object result_;
};

bool all_ascii(const char* data, Py_ssize_t n) {
  unsigned char high = 0;
  for (Py_ssize_t i = 0; i < n; ++i) high |= static_cast<unsigned char>(data[i]);
  return high < 0x80;
}

// The object of a GBK JSON text by the typed reader; null where it gives up
// (not JSON, or nested deeper than it goes).
py::object read_json_body(const char* data, Py_ssize_t n) {
  static const GbkPairs ascii_only;
  ObjectBuilder built;
  if (!read_gbk_json(reinterpret_cast<const std::uint8_t*>(data), std::size_t(n),
                     all_ascii(data, n) ? ascii_only : gbk_pairs(), built)) {
    return py::object();
  }
  return built.result();
}

// The object of a body: GBK text parsed as JSON; an empty body is itself.
py::object decode_body(py::handle d) {
  if (PyBytes_Check(d.ptr())) {
    const char* data = PyBytes_AS_STRING(d.ptr());
    const Py_ssize_t n = PyBytes_GET_SIZE(d.ptr());
    if (n == 0) return py::reinterpret_borrow<py::object>(d);
    if (py::object read = read_json_body(data, n)) return read;
    // The exact road: the whole text decoded, then the json module's scanner.
    // GBK leaves ASCII bytes as they are.
    const bool high = !all_ascii(data, n);
    return parse_json_text(steal(!high ? PyUnicode_DecodeASCII(data, n, "strict")
                                       : PyUnicode_Decode(data, n, "gbk", "strict")));
  }
  if (!truthy(d)) return py::reinterpret_borrow<py::object>(d);
  py::object text = call_method(d, ORBISK_NAME("decode"), py::str("gbk"));
  if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, "a body decodes to text");
  return parse_json_text(text);
}

// What a debug record shows of a body: the bytes with every credential masked.
py::object masked_body(py::handle raw) {
  std::string_view bytes(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()));
  std::size_t size = strip_trailing_zeros(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // The typed reader walks a bounded depth, so the walk below stays shallow.
  if (size == 0) return py::reinterpret_borrow<py::object>(raw);
  py::object obj = read_json_body(bytes.data(), Py_ssize_t(size));
  if (!obj) {
    // Not JSON (or too deep to walk): mask what looks like a credential field.
    return call_method(g_raw_secret(), ORBISK_NAME("sub"), py::bytes(std::string("\\1\"") + kMask + "\""), raw);
  }
  bool found = false;
  py::object copy = masked(obj, found);
  if (!found) return py::reinterpret_borrow<py::object>(raw);
  std::string out = encode_body(copy);
  out.append(bytes.substr(size));
  return py::bytes(out);
}

bool debug_enabled(py::handle logger) {
  return truthy(call_method(logger, ORBISK_NAME("isEnabledFor"), py::int_(kDebug)));
}

// ---------------------------------------------------------------------------
// Frames into packets.

std::string marker_of(py::handle begin) {
  if (!PyBytes_Check(begin.ptr())) raise(PyExc_TypeError, "the begin marker must be bytes");
  return std::string(PyBytes_AS_STRING(begin.ptr()), PyBytes_GET_SIZE(begin.ptr()));
}

std::uint64_t limit_of(py::handle value) {
  long long v = PyLong_AsLongLong(value.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (v < 0) raise(PyExc_ValueError, "max_body_bytes must not be negative");
  return static_cast<std::uint64_t>(v);
}

// The queue item of a frame: (type number, NameDict(packet_type=..., data=...)).
py::object packet_item(py::handle name_dict_class, const FrameEvent& e) {
  py::object data = steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(e.raw), Py_ssize_t(e.data_size)));
  py::object packet = call(name_dict_class, "packet_type"_kw = member_of(e.type), "data"_kw = data);
  return py::make_tuple(py::int_(e.type), packet);
}

std::string oversized_message(const FrameEvent& e, std::uint64_t limit) {
  return "frame body of " + std::to_string(e.length) + " bytes is over the limit of " + std::to_string(limit) +
         " bytes";
}

// The queue items the reader would make of a stream cut into `chunks`, for
// tests and fuzzing.
py::object decode_frames(py::handle, FastArgs a) {
  py::handle arg[3];
  kDecodeFrames.bind(a, arg);
  py::handle chunks = arg[0], begin = arg[1], limit_arg = arg[2];
  std::string marker = begin.is_none() ? std::string("\xaa") : marker_of(begin);
  py::object limit_value = limit_arg.is_none() ? get(session_class(), ORBISK_NAME("max_body_bytes"))
                                               : py::reinterpret_borrow<py::object>(limit_arg);
  std::uint64_t limit = limit_of(limit_value);
  FrameDecoder decoder(marker, limit);
  py::list items;
  py::object cls = name_dict();
  for (py::handle chunk : py::iter(chunks)) {
    py::buffer_info view = py::reinterpret_borrow<py::buffer>(chunk).request();
    decoder.feed(static_cast<const std::uint8_t*>(view.ptr), std::size_t(view.size * view.itemsize),
                 [&](const FrameEvent& e) {
                   if (e.kind == FrameEvent::kOversized) raise(PyExc_ValueError, oversized_message(e, limit));
                   if (e.kind == FrameEvent::kFrame) items.append(packet_item(cls, e));
                   return true;
                 });
  }
  return items;
}

// ---------------------------------------------------------------------------
// Waiting receivers and the end of a session.

py::object waiting_key(py::handle q) { return steal(PyLong_FromVoidPtr(q.ptr())); }

// An entry of `_waiting`: [queue, number of receivers waiting on it].
bool waiting_entry(PyObject* entry) {
  return entry && PyList_CheckExact(entry) && PyList_GET_SIZE(entry) == 2 && PyLong_CheckExact(PyList_GET_ITEM(entry, 1));
}

// Registers a receiver on `q` in the session's `_waiting` for its lifetime.
class Waiter {
 public:
  Waiter(py::handle self, py::handle q) : table_(get(self, ORBISK_NAME("_waiting"))), key_(waiting_key(q)) {
    if (!PyDict_Check(table_.ptr())) raise(PyExc_TypeError, "_waiting must be a dict");
    PyObject* entry = PyDict_GetItemWithError(table_.ptr(), key_.ptr());
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    long n = waiting_entry(entry) ? PyLong_AsLong(PyList_GET_ITEM(entry, 1)) : 0;
    py::list fresh;
    fresh.append(q);
    fresh.append(py::int_(n + 1));
    if (PyDict_SetItem(table_.ptr(), key_.ptr(), fresh.ptr()) != 0) throw py::error_already_set();
  }
  ~Waiter() {
    // Runs with an exception possibly pending: keep it.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* entry = PyDict_GetItem(table_.ptr(), key_.ptr());
    if (waiting_entry(entry)) {
      long n = PyLong_AsLong(PyList_GET_ITEM(entry, 1)) - 1;
      PyObject* count = n > 0 ? PyLong_FromLong(n) : nullptr;
      if (count) {
        PyList_SetItem(entry, 1, count);
      } else {
        PyDict_DelItem(table_.ptr(), key_.ptr());
      }
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

 private:
  py::object table_;
  py::object key_;
};

bool session_gone(py::handle self) {
  py::object gone = get_optional(self, ORBISK_NAME("_gone"));
  return !gone || truthy(gone);
}

void put_quietly(py::handle q, py::handle item) {
  try {
    call_method(q, ORBISK_NAME("put"), item);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("putting the disconnection item of a terminal session");
  }
}

// The reader is done: mark the session gone and wake every waiting receiver.
// A lost connection leaves one disconnection item on the default queue (more
// only when several receivers wait there).
void end_session(py::handle self, bool lost) {
  set(self, ORBISK_NAME("_gone"), py::bool_(true));
  call_method(g_open_sessions(), ORBISK_NAME("discard"), self);
  py::object default_queue = get_optional(self, ORBISK_NAME("_queue"));
  py::object table = get_optional(self, ORBISK_NAME("_waiting"));
  long on_default = 0;
  if (table && PyDict_Check(table.ptr())) {
    py::object entries = steal(PyDict_Values(table.ptr()));
    for (py::handle entry : entries) {
      if (!waiting_entry(entry.ptr())) continue;
      py::handle q = PyList_GET_ITEM(entry.ptr(), 0);
      long n = PyLong_AsLong(PyList_GET_ITEM(entry.ptr(), 1));
      if (default_queue && q.is(default_queue)) {
        on_default = n;
        continue;
      }
      for (long i = 0; i < n; ++i) put_quietly(q, g_lost_item());
    }
  }
  if (!default_queue) return;
  long items = std::max(on_default, lost ? 1L : 0L);
  for (long i = 0; i < items; ++i) put_quietly(default_queue, g_lost_item());
}

// ---------------------------------------------------------------------------
// NimboSession

py::object weak_reader(const py::tuple& st, const py::args&, const py::kwargs&);

py::object session_init(py::handle self, py::handle ip, py::handle port, py::handle begin, py::handle packet_queue) {
  set(self, ORBISK_NAME("ip"), ip);
  set(self, ORBISK_NAME("port"), port);
  set(self, ORBISK_NAME("begin"), begin);
  set(self, ORBISK_NAME("_id_counter"), py::int_(5));
  call_method(self, ORBISK_NAME("connect"));
  try {
    set(self, ORBISK_NAME("packet_queue"), packet_queue.is_none() ? py::dict() : py::reinterpret_borrow<py::object>(packet_queue));
    set(self, ORBISK_NAME("logger"), system_log());
    set(self, ORBISK_NAME("_queue"), call(get(queue_module(), ORBISK_NAME("SimpleQueue"))));
    set(self, ORBISK_NAME("_gone"), py::bool_(false));
    set(self, ORBISK_NAME("_waiting"), py::dict());
    call_method(g_open_sessions(), ORBISK_NAME("add"), self);
    py::object thread_class = get(threading_module(), ORBISK_NAME("Thread"));
    // The reader holds the session weakly (a subclass's own _recv_data is
    // called as it stands).
    py::object target = finds_class_entry(self, ORBISK_NAME("_recv_data"), g_recv_data().ptr())
                            ? make_function(&weak_reader, py::make_tuple(steal(PyWeakref_NewRef(self.ptr(), nullptr))),
                                            "NimboSession._recv_data", kModule, "The reader thread's body.")
                            : get(self, ORBISK_NAME("_recv_data"));
    py::object thread = call(thread_class, "target"_kw = target);
    set(self, ORBISK_NAME("_recv_d"), thread);
    call_method(thread, ORBISK_NAME("start"));
  } catch (py::error_already_set&) {
    // Nothing may keep the connection open when the session cannot run.
    try {
      call_method(self, ORBISK_NAME("close"));
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing a terminal session that failed to start");
    }
    throw;
  }
  set(self, ORBISK_NAME("_key"), call_method(self, ORBISK_NAME("_gen_key")));
  return py::none();
}

py::object session_connect(py::handle self) {
  py::handle socket = socket_module();
  py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
  try {
    sock.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_KEEPALIVE"), 1);
    sock.attr("connect")(py::make_tuple(get(self, ORBISK_NAME("ip")), get(self, ORBISK_NAME("port"))));
  } catch (py::error_already_set&) {
    try {
      sock.attr("close")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing a socket that failed to connect");
    }
    throw;
  }
  set(self, ORBISK_NAME("_socket"), sock);
  set(self, ORBISK_NAME("_closed"), py::bool_(false));
  return py::none();
}

py::object session_update_packet_queue(py::handle self, py::handle packet_queue) {
  py::object table = get(self, ORBISK_NAME("packet_queue"));
  if (PyDict_Check(table.ptr())) {
    if (PyDict_Update(table.ptr(), packet_queue.ptr()) != 0) throw py::error_already_set();
  } else {
    call_method(table, ORBISK_NAME("update"), packet_queue);
  }
  return py::none();
}

py::object session_send_packet(py::handle self, FastArgs a) {
  py::handle args[2];
  kSendPacket.bind(a, args);
  py::bytes body = encode_body(args[1]);
  py::object value = get(args[0], ORBISK_NAME("value"));
  unsigned long type = PyLong_AsUnsignedLong(value.ptr());
  if (type == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  if (type > 0xFFFFFFFFul) raise(PyExc_OverflowError, "packet type out of range");
  std::string marker = marker_of(get(self, ORBISK_NAME("begin")));
  const Py_ssize_t n = PyBytes_GET_SIZE(body.ptr());
  if (static_cast<unsigned long long>(n) > 0xFFFFFFFFull) raise(PyExc_OverflowError, "frame body too long");
  py::object wire = steal(PyBytes_FromStringAndSize(nullptr, n + Py_ssize_t(kFrameHeaderSize) + 1));
  char* p = PyBytes_AS_STRING(wire.ptr());
  FrameHeader header = pack_frame_header(marker, std::uint32_t(type), std::uint32_t(n));
  std::memcpy(p, header.data(), kFrameHeaderSize);
  std::memcpy(p + kFrameHeaderSize, PyBytes_AS_STRING(body.ptr()), std::size_t(n));
  p[kFrameHeaderSize + std::size_t(n)] = '\0';
  call_method(get(self, ORBISK_NAME("_socket")), ORBISK_NAME("sendall"), wire);
  py::object logger = get(self, ORBISK_NAME("logger"));
  if (debug_enabled(logger)) {
    bool found = false;
    py::object copy = masked(args[1], found);
    py::dict extra;
    extra["length"] = py::int_(n);
    extra["data"] = found ? py::object(encode_body(copy)) : py::object(body);
    log_event(logger, ORBISK_NAME("debug"), "send_packet", extra);
  }
  return py::none();
}

// Takes the next item of `q`, waiting as long as it takes while the session
// lives; once it is gone, an empty queue ends the wait at once.
py::object take(py::handle self, py::handle q) {
  if (!session_gone(self)) {
    // An item already there needs no registration (the default queue's C get).
    if (Py_TYPE(q.ptr()) == reinterpret_cast<PyTypeObject*>(simple_queue().ptr()) && !truthy(call_method(q, ORBISK_NAME("empty")))) {
      PyObject* argv[] = {q.ptr(), Py_False};
      PyObject* r = PyObject_VectorcallMethod(ORBISK_NAME("get").ptr(), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
      if (r) return py::reinterpret_steal<py::object>(r);
      if (!PyErr_ExceptionMatches(queue_empty().ptr())) throw py::error_already_set();
      PyErr_Clear();  // another receiver took it first
    }
    Waiter waiting(self, q);
    // The reader may have ended while the GIL was free above: registered now,
    // a receiver either sees the session gone or is woken at its end.
    if (!session_gone(self)) return call_method(q, ORBISK_NAME("get"));
  }
  try {
    return call_method(q, ORBISK_NAME("get"), py::bool_(false));
  } catch (py::error_already_set& e) {
    if (!e.matches(queue_empty())) throw;
  }
  raise(PyExc_RuntimeError, kLost);
}

py::object packet_field(py::handle payload, const Name& name) {
  if (PyDict_Check(payload.ptr())) {
    PyObject* v = PyDict_GetItemWithError(payload.ptr(), name.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return get(payload, name);
}

py::object session_recv_packet(py::handle self, FastArgs a) {
  py::handle args[2];
  kRecvPacket.bind(a, args);
  py::handle packet_type = args[0];
  py::object q = truthy(args[1]) ? py::reinterpret_borrow<py::object>(args[1]) : get(self, ORBISK_NAME("_queue"));
  while (true) {
    py::object item = take(self, q);
    py::object code, payload;
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
      code = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0));
      payload = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
    } else {
      py::tuple pair = steal(PySequence_Tuple(item.ptr()));
      if (pair.size() != 2) raise(PyExc_ValueError, "a queue item is a pair of code and payload");
      code = pair[0];
      payload = pair[1];
    }
    int below;
    if (PyLong_CheckExact(code.ptr())) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
      below = overflow < 0 || (overflow == 0 && v < 0);
    } else {
      below = PyObject_RichCompareBool(code.ptr(), py::int_(0).ptr(), Py_LT);
      if (below < 0) throw py::error_already_set();
    }
    if (below) raise(PyExc_RuntimeError, py::str(payload).cast<std::string>());
    py::object type = packet_field(payload, ORBISK_NAME("packet_type"));
    if (!packet_type.is_none() && !equals(type, packet_type)) continue;
    try {
      return py::make_tuple(type, decode_body(packet_field(payload, ORBISK_NAME("data"))));
    } catch (py::error_already_set& e) {
      py::dict extra;
      extra["reason"] = py::str(e.value());
      HandlingException handling(e);
      log_event(get(self, ORBISK_NAME("logger")), ORBISK_NAME("error"), "recv_packet_fail", extra);
      throw;
    }
  }
}

py::object session_encode_json_data(py::handle self, FastArgs a) {
  py::handle d;
  kEncodeJsonData.bind(a, &d);
  return encode_body(d);
}

py::object session_decode_json_data(py::handle self, FastArgs a) {
  py::handle d;
  kDecodeJsonData.bind(a, &d);
  return decode_body(d);
}

// Owns the reader's duplicate of the connection's descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool closed(py::handle self) { return truthy(get(self, ORBISK_NAME("_closed"))); }

// Queues the packets of one chunk; false once the session must stop reading.
bool deliver(py::handle self, FrameDecoder& decoder, const std::uint8_t* data, std::size_t size,
             std::uint64_t limit) {
  py::object cls = name_dict();
  py::object logger = get(self, ORBISK_NAME("logger"));
  const bool debug = debug_enabled(logger);
  bool go_on = true;
  decoder.feed(data, size, [&](const FrameEvent& e) {
    if (closed(self)) return go_on = false;
    switch (e.kind) {
      case FrameEvent::kForeignHeader:
        break;
      case FrameEvent::kFrame: {
        py::object item = packet_item(cls, e);
        py::object table = get(self, ORBISK_NAME("packet_queue"));
        py::handle member = member_of(e.type);
        py::object q;
        if (PyDict_Check(table.ptr())) {
          // (An empty table is common and spares the member's hash, a Python call.)
          PyObject* found = PyDict_GET_SIZE(table.ptr()) ? PyDict_GetItemWithError(table.ptr(), member.ptr()) : nullptr;
          if (!found && PyErr_Occurred()) throw py::error_already_set();
          if (found) q = py::reinterpret_borrow<py::object>(found);
        } else {
          q = call_method(table, ORBISK_NAME("get"), member);
        }
        if (!q || q.is_none()) q = get(self, ORBISK_NAME("_queue"));
        call_method(q, ORBISK_NAME("put"), item);
        if (debug) {
          py::dict extra;
          extra["length"] = py::int_(e.length);
          extra["data"] = masked_body(py::bytes(reinterpret_cast<const char*>(e.raw), e.raw_size));
          log_event(logger, ORBISK_NAME("debug"), "recv_data", extra);
        }
        break;
      }
      case FrameEvent::kUnknownType: {
        py::dict extra;
        extra["reason"] = py::str("unknown packet type");
        extra["type"] = py::int_(e.type);
        extra["length"] = py::int_(e.length);
        log_event(logger, ORBISK_NAME("error"), "recv_data_fail", extra);
        break;
      }
      case FrameEvent::kOversized: {
        py::dict extra;
        extra["reason"] = py::str(oversized_message(e, limit));
        extra["type"] = py::int_(e.type);
        extra["length"] = py::int_(e.length);
        log_event(logger, ORBISK_NAME("error"), "recv_data_fail", extra);
        return go_on = false;
      }
    }
    return true;
  });
  return go_on && !decoder.stopped();
}

// The session behind the reader's weak reference, or a null object once it
// has been dropped.
py::object session_of(py::handle ref) {
  py::object s = steal(PyObject_CallNoArgs(ref.ptr()));
  return s.is_none() ? py::object() : s;
}

// The reader: reads a duplicate of the connection's descriptor and queues the
// packets of each chunk.  It holds the session only while it handles a chunk,
// never while it waits for one, so a session dropped without `close` is
// collected, and its finaliser closes it and so ends the reader.
py::object read_session(py::handle ref) {
  py::object self = session_of(ref);
  if (!self) return py::none();
  if (closed(self)) {
    end_session(self, false);
    return py::none();
  }
  bool lost = true;
  try {
    // Held while the reader runs: a session dropped in a reference cycle is
    // then finalised before its socket, whose own finaliser would otherwise
    // close the descriptor first, so that `close` could not wake the reader.
    py::object sock = get(self, ORBISK_NAME("_socket"));
    py::object fileno = call_method(sock, ORBISK_NAME("fileno"));
    int fd = ::fcntl(fileno.cast<int>(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      end_session(self, true);
      return py::none();
    }
    Descriptor own(fd);
    std::uint64_t limit = limit_of(get(self, ORBISK_NAME("max_body_bytes")));
    FrameDecoder decoder(marker_of(get(self, ORBISK_NAME("begin"))), limit);
    std::vector<std::uint8_t> buffer(kChunk);
    while (true) {
      if (closed(self)) {
        lost = false;
        break;
      }
      limit = limit_of(get(self, ORBISK_NAME("max_body_bytes")));
      decoder.set_limits(marker_of(get(self, ORBISK_NAME("begin"))), limit);
      self = py::object();  // may run the finaliser of a dropped session, here
      ssize_t n;
      {
        py::gil_scoped_release unlocked;
        do {
          n = ::recv(fd, buffer.data(), buffer.size(), 0);
        } while (n < 0 && errno == EINTR);
      }
      self = session_of(ref);
      if (!self) return py::none();  // dropped and finalised: nobody waits on it
      if (n <= 0) {
        lost = !closed(self);
        break;
      }
      if (!deliver(self, decoder, buffer.data(), std::size_t(n), limit)) {
        if (decoder.stopped()) {
          // The stream cannot be followed past an oversized frame: end the connection.
          ::shutdown(fd, SHUT_RDWR);
        } else {
          lost = false;
        }
        break;
      }
    }
  } catch (...) {
    if (!self) self = session_of(ref);
    if (self) end_session(self, true);
    throw;
  }
  end_session(self, lost);
  return py::none();
}

py::object session_recv_data(py::handle self) {
  return read_session(steal(PyWeakref_NewRef(self.ptr(), nullptr)));
}

// The reader thread's target when the class's own _recv_data is what the
// session finds: the same loop over a weak reference.  state: (weakref,)
py::object weak_reader(const py::tuple& st, const py::args&, const py::kwargs&) { return read_session(st[0]); }

py::object session_close(py::handle self) {
  set(self, ORBISK_NAME("_closed"), py::bool_(true));
  py::object sock = get_optional(self, ORBISK_NAME("_socket"));
  if (!sock) return py::none();
  try {
    // Wakes a reader blocked in a read of its duplicate descriptor.
    call_method(sock, ORBISK_NAME("shutdown"), py::int_(int(SHUT_RDWR)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  call_method(sock, ORBISK_NAME("close"));
  py::object reader = get_optional(self, ORBISK_NAME("_recv_d"));
  if (reader && !reader.is_none()) {
    py::object current = call_method(threading_module(), ORBISK_NAME("current_thread"));
    if (!reader.is(current)) join_ending_thread(reader);
  }
  return py::none();
}

// Once the interpreter finalises, the exit hook has closed every open session
// and nothing may be imported or logged: the finaliser does nothing.
py::object session_del(py::handle self) {
  if (interpreter_finalizing()) return py::none();
  return session_close(self);
}

py::object session_get_context_id(py::handle self) {
  py::object next = get(self, ORBISK_NAME("_id_counter")) + py::int_(1);
  set(self, ORBISK_NAME("_id_counter"), next);
  return py::str(next);
}

py::object session_gen_key(py::handle) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  char letters[62];
  std::memcpy(letters, kAlphabet, 62);
  // Eight draws without replacement.
  for (int i = 0; i < 8; ++i) {
    std::uniform_int_distribution<int> pick(i, 61);
    std::swap(letters[i], letters[pick(engine)]);
  }
  return py::str(letters, 8);
}

py::object session_request_json(py::handle self, FastArgs a) {
  py::handle args;
  kRequestJson.bind(a, &args);
  py::object id = call_method(self, ORBISK_NAME("_get_context_id"));
  py::dict request;
  if (PyDict_Merge(request.ptr(), args.ptr(), 1) != 0) throw py::error_already_set();
  request[ORBISK_NAME("id")] = id;
  py::handle request_type = member_of(1);
  py::handle response_type = member_of(2);
  call_method(self, ORBISK_NAME("send_packet"), request_type, request);
  while (true) {
    py::object pair = call_method(self, ORBISK_NAME("recv_packet"), response_type);
    py::object reply = item(pair, py::int_(1));
    if (equals(item(reply, ORBISK_NAME("id")), id)) return reply;
  }
}

py::object session_client_auth(py::handle self) {
  py::dict params;
  params["ProgramName"] = py::str("nimbo_sdk");
  params["ProgramID"] = steal(PyUnicode_FromFormat("nimbo_sdk_%S", get(self, ORBISK_NAME("_key")).ptr()));
  py::dict request;
  request["ReqType"] = py::int_(kAuthReqType);
  request["params"] = params;
  py::object reply = call_method(self, ORBISK_NAME("request_json"), request);
  if (!truthy(item(item(reply, ORBISK_NAME("result")), ORBISK_NAME("Permission")))) {
    raise(PyExc_AssertionError, kRefused);
  }
  return py::none();
}

// Run by the threading module before it waits for non-daemon threads: sessions
// still open would otherwise keep their readers, and the interpreter, alive.
py::object close_open_sessions(const py::tuple&, const py::args&, const py::kwargs&) {
  py::list sessions(py::reinterpret_borrow<py::object>(g_open_sessions()));
  for (py::handle s : sessions) {
    try {
      call_method(s, ORBISK_NAME("close"));
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing a terminal session at exit");
    }
  }
  return py::none();
}

void take_constants() {
  py::object packet_type = packet_type_enum();
  g_members[1].keep(packet_type.attr("Request"));
  g_members[2].keep(packet_type.attr("Response"));
  g_members[4].keep(packet_type.attr("Push"));
  g_encoder.keep(call(json_encoder(), "separators"_kw = py::make_tuple(",", ":")));
  g_scan_once.keep(get(call(json_decoder()), ORBISK_NAME("scan_once")));
  g_raw_secret.keep(call(re_compile(),
      py::bytes("(\"[^\"]*(?:password|passwd|pwd|token|auth_?code)[^\"]*\"\\s*:\\s*)(\"(?:[^\"\\\\]|\\\\.)*\"|[^,}\\]]*)"),
      re_ignorecase()));
  g_lost_item.keep(py::make_tuple(-1, py::str(kLost)));
  g_open_sessions.keep(call(weak_set()));
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(broker_session, m) {
  using namespace orbisk;
  m.doc() = "The framed TCP session to the broker terminal.";
  take_constants();

  ClassBuilder cls(m, "NimboSession", "One TCP session to the broker terminal: framing, reader thread, packet queues.");
  cls.attr("max_body_bytes", py::int_(64 << 20));
  cls.def("__init__", &session_init, py::arg("self"), py::arg("ip"), py::arg("port"),
          py::arg("begin") = py::bytes("\xaa"), py::arg("packet_queue") = py::none());
  cls.def("connect", &session_connect, py::arg("self"));
  cls.def("update_packet_queue", &session_update_packet_queue, py::arg("self"), py::arg("packet_queue"));
  cls.def("_recv_data", &session_recv_data, py::arg("self"));
  cls.def("close", &session_close, py::arg("self"));
  cls.def("__del__", &session_del, py::arg("self"));
  cls.def("_get_context_id", &session_get_context_id, py::arg("self"));
  cls.def("_gen_key", &session_gen_key, py::arg("self"));
  cls.def("client_auth", &session_client_auth, py::arg("self"));
  cls.method<session_send_packet>(kSendPacket)
      .method<session_recv_packet>(kRecvPacket)
      .method<session_encode_json_data>(kEncodeJsonData)
      .method<session_decode_json_data>(kDecodeJsonData)
      .method<session_request_json>(kRequestJson);
  py::object session_cls = cls.finish();
  g_recv_data.keep(session_cls.attr("__dict__")["_recv_data"]);
  refuse_copies(session_cls);

  def_function<decode_frames>(m, kDecodeFrames,
                              "The queue items the reader makes of a stream cut into chunks (for tests and fuzzing).");

  py::object hook = make_function(&close_open_sessions, py::tuple(), "_close_open_sessions", kModule);
  // Imported while the interpreter shuts down: nothing is left to wait for.
  answer_failure([&] { call(register_atexit(), hook); },
                 [](const py::error_already_set& e) { return e.matches(PyExc_RuntimeError); }, [] {});
}
