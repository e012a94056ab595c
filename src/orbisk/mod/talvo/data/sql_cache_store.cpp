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
#include "pybridge/module.h"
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

// A batch checked against its buffers: every buffer large enough for the rows
// and types it declares, every offset of text and bytes columns inside its data
// (what a read would otherwise follow out of the file).  The columns of other
// nested types get Arrow's full check.
void check_batch(py::handle batch) {
  get(batch, "validate")();
  py::object types = py::module_::import("pyarrow").attr("types");
  for (py::handle column : get(batch, "columns")) {
    py::object type = get(column, "type");
    const bool narrow = truthy(types.attr("is_string")(type)) || truthy(types.attr("is_binary")(type));
    const bool wide = truthy(types.attr("is_large_string")(type)) || truthy(types.attr("is_large_binary")(type));
    if (narrow || wide) {
      py::list buffers = get(column, "buffers")();
      const std::int64_t length = static_cast<std::int64_t>(py::len(column));
      const std::int64_t offset = get(column, "offset").cast<std::int64_t>();
      if (buffers[1].is_none()) throw BadEntry{"a text column without offsets"};
      py::buffer_info offsets = py::buffer(buffers[1]).request();
      const std::int64_t data_size = buffers[2].is_none() ? 0 : get(buffers[2], "size").cast<std::int64_t>();
      const std::size_t width = wide ? 8 : 4;
      if (static_cast<std::size_t>(offsets.size * offsets.itemsize) < (offset + length + 1) * width) {
        throw BadEntry{"text offsets cut short"};
      }
      const char* base = static_cast<const char*>(offsets.ptr) + offset * width;
      std::int64_t previous = 0;
      for (std::int64_t i = 0; i <= length; ++i) {
        std::int64_t v;
        if (wide) {
          std::memcpy(&v, base + i * 8, 8);
        } else {
          std::int32_t n;
          std::memcpy(&n, base + i * 4, 4);
          v = n;
        }
        if (v < (i ? previous : 0) || v > data_size) throw BadEntry{"text offsets outside their data"};
        previous = v;
      }
    } else if (!truthy(types.attr("is_primitive")(type))) {
      get(column, "validate")(py::arg("full") = true);
    }
  }
}

// The Arrow table of an entry's bytes, checked whole: every batch against its
// buffers, the rows bounded.
py::object checked_table(py::bytes content) {
  py::object buffer = py_buffer()(content);
  if (PyBytes_GET_SIZE(content.ptr()) >= 4 && std::memcmp(PyBytes_AS_STRING(content.ptr()), "FEA1", 4) == 0) {
    // The first feather format: read in place from the buffer, then checked.
    py::object table = feather_read_table()(buffer_reader()(buffer));
    if (get(table, "num_rows").cast<std::int64_t>() > kMaxEntryRows) throw BadEntry{"more rows than the cache keeps"};
    for (py::handle batch : get(table, "to_batches")()) check_batch(batch);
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
    check_batch(batch);
    batches.append(batch);
  }
  return get(table_from_batches(), "from_batches")(batches, py::arg("schema") = get(reader, "schema"));
}

// The stored frame; a null object when the entry's file does not exist or holds
// no valid frame (then `bad` says why).  A FIFO, device, directory or link in an
// entry's place is an error.
py::object read_entry(py::handle entry, std::string& bad) {
  const std::string path = py::str(entry).cast<std::string>();
  RegularFile file(path);
  if (!file.ok()) {
    if (file.error() == ENOENT) return py::object();
    py::object exc = py::handle(PyExc_OSError)(file.error(), file.why() ? file.why() : std::strerror(file.error()), entry);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }
  if (static_cast<std::uint64_t>(file.size()) > kMaxEntryBytes) {
    bad = "larger than the cache keeps";
    return py::object();
  }
  // Read straight into the bytes object Arrow then reads in place.
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(file.size()));
  if (!raw) throw py::error_already_set();
  py::bytes content = py::reinterpret_steal<py::bytes>(raw);
  bool read = false;
  {
    py::gil_scoped_release release;
    read = file.read_at(0, static_cast<std::size_t>(file.size()), PyBytes_AS_STRING(raw));
  }
  if (!read) {
    bad = "changed while it was read";
    return py::object();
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

ORBISK_MODULE(sql_cache_store, m) {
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
