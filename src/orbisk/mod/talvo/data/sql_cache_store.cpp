// A permanent local cache of the frames the platform answers to SQL queries: one
// feather file per query text, named by the MD5 of the query's Base64 text.  An
// entry becomes a frame only once Arrow has checked it whole against its own
// buffers, within a size and a row bound; an entry that fails is logged and
// fetched again.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "native/feather_v1.h"
#include "pybridge/classes.h"
#include "pybridge/files.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// The settings, the platform client, the logger and the feather functions under
// the module's own names, read at each use (a replaced one takes effect).
const Export g_os("os", "os");
const Export g_setting("setting", "orbisk.mod.talvo.setting");
const Export g_system_log("system_log", "pellix.utils.logger:system_log");
const Export g_tl_api("tl_api", "orbisk.mod.talvo.utils.tlrpc:tl_api");
const Export g_read_feather("read_feather", "pyarrow.feather:read_feather");
const Export g_write_feather("write_feather", "pyarrow.feather:write_feather");
const Imported b64encode("base64", "b64encode");
const Imported md5("hashlib", "md5");
const Imported arrow_types("pyarrow", "types");
const Imported buffer_output("pyarrow", "BufferOutputStream");
const Imported py_buffer("pyarrow", "py_buffer");
const Imported buffer_reader("pyarrow", "BufferReader");
const Imported ipc_open_file("pyarrow.ipc", "open_file");
const Imported table_type("pyarrow", "Table");
const Imported feather_read_table("pyarrow.feather", "read_table");
const Imported arrow_memory_error("pyarrow", "ArrowMemoryError");

// What an entry may hold: larger files and longer frames are refused as damage.
constexpr std::size_t kMaxEntryBytes = std::size_t{2} << 30;
constexpr std::int64_t kMaxEntryRows = 200'000'000;
constexpr std::int64_t kMaxEntryBatches = 1'000'000;

constexpr mode_t kEntryMode = 0666;  // as a newly created file: the umask applies

py::object cache_dir(py::handle self) { return get(self, ORBISK_NAME("path")); }

py::object init(py::object self) {
  py::object info_path = get(g_setting(), ORBISK_NAME("INFO_PATH"));
  set(self, ORBISK_NAME("path"),
      call_method(get(g_os(), ORBISK_NAME("path")), ORBISK_NAME("join"), info_path, ORBISK_NAME("extra_store.h5")));
  return py::none();
}

py::object enter_store(py::object self) {
  call_method(g_os(), ORBISK_NAME("makedirs"), cache_dir(self), "exist_ok"_kw = true);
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
bool arrow_is(const Name& test, py::handle type) { return truthy(call_method(arrow_types(), test, type)); }

void check_batch(py::handle batch) {
  get(batch, ORBISK_NAME("validate"))();
  for (py::handle column : get(batch, ORBISK_NAME("columns"))) {
    py::object type = get(column, ORBISK_NAME("type"));
    const bool narrow = arrow_is(ORBISK_NAME("is_string"), type) || arrow_is(ORBISK_NAME("is_binary"), type);
    const bool wide = arrow_is(ORBISK_NAME("is_large_string"), type) || arrow_is(ORBISK_NAME("is_large_binary"), type);
    if (narrow || wide) {
      py::list buffers = get(column, ORBISK_NAME("buffers"))();
      const std::int64_t length = static_cast<std::int64_t>(py::len(column));
      const std::int64_t offset = get(column, ORBISK_NAME("offset")).cast<std::int64_t>();
      if (buffers[1].is_none()) throw BadEntry{"a text column without offsets"};
      py::buffer_info offsets = py::buffer(buffers[1]).request();
      const std::int64_t data_size =
          buffers[2].is_none() ? 0 : get(buffers[2], ORBISK_NAME("size")).cast<std::int64_t>();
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
    } else if (!arrow_is(ORBISK_NAME("is_primitive"), type)) {
      call_method(column, ORBISK_NAME("validate"), "full"_kw = true);
    }
  }
}

// The Arrow table of an entry's bytes, checked whole: every batch against its
// buffers, the rows bounded.
py::object checked_table(py::handle content) {
  py::object buffer = py_buffer()(content);
  if (PyBytes_GET_SIZE(content.ptr()) >= 4 && std::memcmp(PyBytes_AS_STRING(content.ptr()), "FEA1", 4) == 0) {
    // The first feather format: Arrow's reader follows the file's own table of
    // columns blindly, so that table is checked before it opens the file; read in
    // place from the buffer, then checked against the buffers like any other.
    std::string wrong = check_feather_v1(
        std::string_view(PyBytes_AS_STRING(content.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(content.ptr()))));
    if (!wrong.empty()) throw BadEntry{wrong};
    py::object table = feather_read_table()(buffer_reader()(buffer));
    if (get(table, ORBISK_NAME("num_rows")).cast<std::int64_t>() > kMaxEntryRows) {
      throw BadEntry{"more rows than the cache keeps"};
    }
    for (py::handle batch : get(table, ORBISK_NAME("to_batches"))()) check_batch(batch);
    return table;
  }
  py::object reader = ipc_open_file()(buffer);
  const std::int64_t count = get(reader, ORBISK_NAME("num_record_batches")).cast<std::int64_t>();
  if (count > kMaxEntryBatches) throw BadEntry{"more record batches than the cache keeps"};
  py::list batches;
  std::int64_t rows = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    py::object batch;
    try {
      batch = get(reader, ORBISK_NAME("get_batch"))(i);
    } catch (py::error_already_set& e) {
      // A compressed buffer declares the size it inflates to, and Arrow
      // allocates that before it inflates: a damaged size fails there.  What
      // the reader allocates is what the entry declares, so the failure is the
      // entry's, not the process's (the frame fetched again is read as usual).
      if (!e.matches(arrow_memory_error())) throw;
      throw BadEntry{"declares more memory than there is"};
    }
    rows += get(batch, ORBISK_NAME("num_rows")).cast<std::int64_t>();
    if (rows > kMaxEntryRows) throw BadEntry{"more rows than the cache keeps"};
    check_batch(batch);
    batches.append(batch);
  }
  py::object schema = get(reader, ORBISK_NAME("schema"));
  return call_method(table_type(), ORBISK_NAME("from_batches"), batches, "schema"_kw = schema);
}

// The stored frame; a null object when the entry's file does not exist or holds
// no valid frame (then `bad` says why).  A FIFO, device, directory or link in an
// entry's place is an error.
py::object read_entry(py::handle entry, std::string& bad) {
  RegularFile file(fs_path(entry));
  if (!file.ok()) {
    if (file.error() == ENOENT) return py::object();
    raise_file_error(file.error(), file.why(), entry);
  }
  if (static_cast<std::uint64_t>(file.size()) > kMaxEntryBytes) {
    bad = "larger than the cache keeps";
    return py::object();
  }
  // Read straight into the bytes object Arrow then reads in place.
  py::object content = bytes_at(file, 0, static_cast<std::size_t>(file.size()));
  if (!content) {
    bad = "changed while it was read";
    return py::object();
  }
  try {
    // Arrow's refusals of a damaged file, and what a damaged file makes it
    // attempt; the frame's description in the schema (pandas' JSON) is part of
    // the entry too.
    return answer_failure(
        [&] {
          return call_method(checked_table(content), ORBISK_NAME("to_pandas"),
                             "use_threads"_kw = true);
        },
        [&](const py::error_already_set& e) {
          bad = text_of(e.value());
          return py::object();
        });
  } catch (const BadEntry& e) {
    bad = e.why;
  }
  return py::object();
}

// An entry's name: the 32 hexadecimal digits of its query's digest.
bool is_entry_name(std::string_view leaf) {
  return leaf.size() == 32 &&
         leaf.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Writes the frame whole: serialised first, then a temporary file beside the
// entry renamed onto it, so no reader ever meets a partial entry.
void write_entry(py::handle entry, py::handle frame) {
  py::object sink = buffer_output()();
  g_write_feather()(frame, sink);
  py::object buffer = call_method(sink, ORBISK_NAME("getvalue"));
  py::buffer_info info = py::buffer(buffer).request();
  std::string_view content(static_cast<const char*>(info.ptr), static_cast<std::size_t>(info.size * info.itemsize));
  replace_file(entry, content, kEntryMode, false);
}

py::object read_query(py::object self, py::object sql) {
  py::object raw = call_method(sql, ORBISK_NAME("encode"), ORBISK_NAME("utf-8"));
  py::object key = call_method(call(b64encode(), raw), ORBISK_NAME("decode"), ORBISK_NAME("ascii"));
  py::object digest =
      call_method(call(md5(), call_method(key, ORBISK_NAME("encode"), ORBISK_NAME("ascii"))), ORBISK_NAME("hexdigest"));
  py::object dir = cache_dir(self);
  py::object entry = call_method(get(g_os(), ORBISK_NAME("path")), ORBISK_NAME("join"), dir, digest);
  std::string bad;
  py::object frame = read_entry(entry, bad);
  if (frame) return frame;
  if (!bad.empty()) {
    py::dict extra;
    extra["path"] = entry;
    extra["reason"] = py::str(bad);
    log_event(g_system_log(), ORBISK_NAME("warn"), "sql_cache_entry_refetched", extra);
  }
  frame = call_method(g_tl_api(), ORBISK_NAME("sql_cache_store"), "sql"_kw = key);
  // Temporaries of writers killed mid-write go before the new entry is written.
  remove_stale_temporaries(dir, &is_entry_name);
  write_entry(entry, frame);
  return frame;
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(sql_cache_store, m) {
  using namespace orbisk;
  m.doc() = "Permanent local cache of the platform's SQL query results as feather files.";

  ClassBuilder(m, "SqlCacheStore", "\n    根据sql获取数据，将pg里面的基本信息存储为hdf文件\n    ")
      .def("__init__", &init, py::arg("self"))
      .def("__enter__", &enter_store, py::arg("self"))
      .def("__exit__", &exit_store, py::arg("self"), py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"))
      .def("read", &read_query, py::arg("self"), py::arg("sql"))
      .finish();
}
