// A permanent local cache of the frames the platform answers to SQL queries: one
// feather file per query text, named by the MD5 of the query's Base64 text.
#include <string_view>

#include "pybridge/bridge.h"
#include "pybridge/descriptors.h"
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
Imported os_file("pyarrow", "OSFile");
Imported buffer_output("pyarrow", "BufferOutputStream");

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

// The stored frame, or a null object when the entry's file does not exist.
py::object read_entry(py::handle entry) {
  py::object file;
  try {
    file = os_file()(entry, "rb");
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_FileNotFoundError)) return py::object();
    throw;
  }
  try {
    py::object frame = read_feather_g()(file);
    file.attr("close")();
    return frame;
  } catch (...) {
    file.attr("close")();
    throw;
  }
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
  py::object entry = os_g().attr("path").attr("join")(cache_dir(self), digest);
  py::object frame = read_entry(entry);
  if (frame) return frame;
  frame = tl_api_g().attr("sql_cache_store")(py::arg("sql") = key);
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
