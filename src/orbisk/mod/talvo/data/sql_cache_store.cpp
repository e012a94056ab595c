// A permanent local cache of the frames the platform answers to SQL queries: one
// feather file per query text, named by the MD5 of the query's Base64 text.  An
// entry becomes a frame only once Arrow has checked it whole against its own
// buffers, within a size and a row bound; an entry that fails is logged and
// fetched again.
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "native/column_files.h"
#include "pybridge/bridge.h"
#include "pybridge/descriptors.h"
#include "pybridge/fast.h"
#include "pybridge/files.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.talvo.data.sql_cache_store";
ModuleGlobal setting_g(kModule, "setting");
ModuleGlobal tl_api_g(kModule, "tl_api");
ModuleGlobal read_feather_g(kModule, "read_feather");
ModuleGlobal write_feather_g(kModule, "write_feather");
ModuleGlobal os_g(kModule, "os");

Imported b64encode("base64", "b64encode");
Imported md5("hashlib", "md5");
Imported buffer_output("pyarrow", "BufferOutputStream");
Imported py_buffer("pyarrow", "py_buffer");
Imported buffer_reader("pyarrow", "BufferReader");
Imported ipc_open_file("pyarrow.ipc", "open_file");
Imported table_from_batches("pyarrow", "Table");
Imported feather_read_table("pyarrow.feather", "read_table");
Imported compile_pattern("re", "compile");
ModuleGlobal system_log_g(kModule, "system_log");

// What an entry may hold: larger files and longer frames are refused as damage.
constexpr std::size_t kMaxEntryBytes = std::size_t{2} << 30;
constexpr std::int64_t kMaxEntryRows = 200'000'000;
constexpr std::int64_t kMaxEntryBatches = 1'000'000;

constexpr mode_t kEntryMode = 0666;  // as a newly created file: the umask applies

PyObject* g_path = nullptr;  // interned "path"

py::object cache_dir(py::handle self) {
  PyObject* v = PyObject_GetAttr(self.ptr(), g_path);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

py::object init(py::object self) {
  py::object info_path = setting_g().attr("INFO_PATH");
  if (PyObject_SetAttr(self.ptr(), g_path, os_g().attr("path").attr("join")(info_path, "extra_store.h5").ptr()) != 0) {
    throw py::error_already_set();
  }
  return py::none();
}

py::object enter_store(py::object self) {
  os_g().attr("makedirs")(cache_dir(self), py::arg("exist_ok") = true);
  return self;
}

py::object exit_store(py::object, py::object, py::object, py::object) { return py::none(); }

// An entry that is no frame of ours: what is wrong with it.
struct BadEntry {
  std::string why;
};

// The Arrow table of an entry's bytes, checked whole: every batch's buffers
// against its row count and types, the rows bounded.
py::object checked_table(const std::string& content) {
  py::object buffer = py_buffer()(py::bytes(content));
  if (content.compare(0, 4, "FEA1") == 0) {
    // The first feather format: read in place from the buffer, then checked.
    py::object table = feather_read_table()(buffer_reader()(buffer));
    if (get(table, "num_rows").cast<std::int64_t>() > kMaxEntryRows) throw BadEntry{"more rows than the cache keeps"};
    get(table, "validate")(py::arg("full") = true);
    return table;
  }
  py::object reader = ipc_open_file()(buffer);
  const std::int64_t count = get(reader, "num_record_batches").cast<std::int64_t>();
  if (count > kMaxEntryBatches) throw BadEntry{"more record batches than the cache keeps"};
  py::list batches;
  std::int64_t rows = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    py::object batch = get(reader, "get_batch")(i);
    rows += get(batch, "num_rows").cast<std::int64_t>();
    if (rows > kMaxEntryRows) throw BadEntry{"more rows than the cache keeps"};
    get(batch, "validate")(py::arg("full") = true);
    batches.append(batch);
  }
  return get(table_from_batches(), "from_batches")(batches, py::arg("schema") = get(reader, "schema"));
}

// The stored frame; a null object when the entry's file does not exist or holds
// no valid frame (then `bad` says why).  A FIFO, device, directory or link in an
// entry's place is an error.
py::object read_entry(py::handle entry, std::string& bad) {
  const std::string path = py::str(entry).cast<std::string>();
  std::string content;
  int err = 0;
  const char* why = nullptr;
  if (!read_whole(path, kMaxEntryBytes, content, err, why)) {
    if (err == ENOENT) return py::object();
    if (err == EFBIG) {
      bad = "larger than the cache keeps";
      return py::object();
    }
    py::object exc = py::handle(PyExc_OSError)(err, why ? why : std::strerror(err), entry);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }
  py::object table;
  try {
    table = checked_table(content);
  } catch (const BadEntry& e) {
    bad = e.why;
    return py::object();
  } catch (py::error_already_set& e) {
    // Arrow's refusals of a damaged file, and what a damaged file makes it attempt.
    if (!e.matches(PyExc_Exception)) throw;
    bad = py::str(e.value()).cast<std::string>();
    return py::object();
  }
  return get(table, "to_pandas")(py::arg("use_threads") = true);
}

// Temporary files of the cache's own writes whose writer is gone: left by a
// writer killed mid-write.  A temporary of a live process is kept for a day.
void clean_stale_temporaries(py::handle dir) {
  // Kept for the process (never released at interpreter exit).
  static PyObject* pattern =
      compile_pattern()("^\\.[0-9a-f]{32}\\.([0-9]+)\\.[0-9a-f]{8}\\.tmp$").release().ptr();
  py::object listing;
  try {
    listing = os_g().attr("scandir")(dir);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_OSError)) return;
    throw;
  }
  py::object now = py::module_::import("time").attr("time")();
  for (py::handle item : listing) {
    py::object match = py::handle(pattern).attr("match")(get(item, "name"));
    if (match.is_none()) continue;
    const long long pid = py::int_(match.attr("group")(1)).cast<long long>();
    bool gone = pid <= 0 || pid > 0x7fffffff;
    if (!gone && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) gone = true;
    try {
      if (!gone) {
        py::object st = get(item, "stat")(py::arg("follow_symlinks") = false);
        gone = (now - get(st, "st_mtime")).cast<double>() > 86400.0;
      }
      if (gone) os_g().attr("unlink")(get(item, "path"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;  // removed meanwhile, or not ours to remove
    }
  }
  listing.attr("close")();
}

// Writes the frame whole: serialised first, then a temporary file beside the
// entry renamed onto it, so no reader ever meets a partial entry.
void write_entry(py::handle entry, py::handle frame) {
  py::object sink = buffer_output()();
  write_feather_g()(frame, sink);
  py::object buffer = sink.attr("getvalue")();
  py::buffer_info info = py::buffer(buffer).request();
  std::string_view content(static_cast<const char*>(info.ptr), static_cast<std::size_t>(info.size * info.itemsize));
  replace_file(entry, content, kEntryMode, false);
}

py::object read_query(py::object self, py::object sql) {
  py::object raw = sql.attr("encode")("utf-8");
  py::object key = b64encode()(raw).attr("decode")("ascii");
  py::object digest = md5()(key.attr("encode")("ascii")).attr("hexdigest")();
  py::object dir = cache_dir(self);
  py::object entry = os_g().attr("path").attr("join")(dir, digest);
  std::string bad;
  py::object frame = read_entry(entry, bad);
  if (frame) return frame;
  if (!bad.empty()) {
    py::dict extra;
    extra["path"] = entry;
    extra["reason"] = py::str(bad);
    system_log_g().attr("warning")("sql_cache_entry_refetched", py::arg("extra") = extra);
  }
  frame = tl_api_g().attr("sql_cache_store")(py::arg("sql") = key);
  clean_stale_temporaries(dir);
  write_entry(entry, frame);
  return frame;
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(sql_cache_store, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  m.doc() = "Permanent local cache of the platform's SQL query results as feather files.";
  g_path = PyUnicode_InternFromString("path");
  m.attr("os") = py::module_::import("os");
  m.attr("setting") = py::module_::import("orbisk.mod.talvo.setting");
  m.attr("system_log") = py::module_::import("pellix.utils.logger").attr("system_log");
  m.attr("tl_api") = py::module_::import("orbisk.mod.talvo.utils.tlrpc").attr("tl_api");
  py::object feather = py::module_::import("pyarrow.feather");
  m.attr("read_feather") = feather.attr("read_feather");
  m.attr("write_feather") = feather.attr("write_feather");

  ClassBuilder(m, "SqlCacheStore", "\n    根据sql获取数据，将pg里面的基本信息存储为hdf文件\n    ")
      .def("__init__", &init, py::arg("self"))
      .def("__enter__", &enter_store, py::arg("self"))
      .def("__exit__", &exit_store, py::arg("self"), py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"))
      .def("read", &read_query, py::arg("self"), py::arg("sql"))
      .finish();
}
