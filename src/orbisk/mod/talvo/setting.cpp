// Per-user paths and the YAML user configuration file.
#include <sys/stat.h>

#include "native/text.h"
#include "pybridge/bridge.h"
#include "pybridge/descriptors.h"
#include "pybridge/files.h"

namespace orbisk {
namespace {

Imported os_path("os.path");
Imported yaml_mod("yaml");

py::object join(py::handle a, const char* b) { return os_path().attr("join")(a, b); }

// A file holding no document, or a level written without a value, reads as an
// empty mapping: the user cleared it, so it is absent rather than an error.
py::object mapping_or_empty(py::object level) {
  return level.is_none() ? py::object(py::dict()) : level;
}

constexpr std::size_t kMaxConfigBytes = 16 << 20;

py::object load(py::object cls, py::object force) {
  int forced = PyObject_IsTrue(force.ptr());
  if (forced < 0) throw py::error_already_set();
  if (!forced && !cls.attr("conf").is_none()) return cls.attr("conf");
  py::object path = cls.attr("path");
  py::object conf;
  if (os_path().attr("exists")(path).cast<bool>()) {
    // Only a regular file of bounded size: a FIFO or device would hang or never end.
    py::object text = read_regular_file(path, kMaxConfigBytes).attr("decode")("utf-8");
    // The safe loader builds plain data only: the file can never construct objects.
    conf = yaml_mod().attr("safe_load")(text);
    conf = mapping_or_empty(conf);
  } else {
    conf = py::dict();
  }
  cls.attr("conf") = conf;
  return conf;
}

py::object get(py::object cls, const std::string& key, py::object dflt) {
  py::object level = load(cls, py::bool_(false));
  std::vector<std::string> parts = split_all(key, '.');
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    level = mapping_or_empty(level.attr("get")(parts[i], py::dict()));
  }
  return level.attr("get")(parts.back(), dflt);
}

// A reader sees the old file or the new one, never a half-written one; an
// existing file keeps its permissions, a new one gets the usual umask.
void write_config(py::handle path, py::handle text) {
  py::object target = os_path().attr("realpath")(path);
  std::string bytes = text.attr("encode")("utf-8").cast<std::string>();
  struct stat st;
  std::string name = py::str(target);
  if (::stat(name.c_str(), &st) == 0) {
    replace_file(target, bytes, st.st_mode & 07777, true);
  } else {
    replace_file(target, bytes, 0666, false);
  }
}

py::object set(py::object cls, const std::string& key, py::object value) {
  // Refuse what cannot be written back as plain YAML before anything changes.
  yaml_mod().attr("safe_dump")(value);
  py::object conf = load(cls, py::bool_(true));
  cls.attr("conf") = conf;
  std::vector<std::string> parts = split_all(key, '.');
  py::object level = conf;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    py::str part(parts[i]);
    if (!level.contains(part) || level[part].is_none()) level[part] = py::dict();
    level = level[part];
  }
  level[py::str(parts.back())] = value;
  py::object text = yaml_mod().attr("safe_dump")(conf);
  write_config(cls.attr("path"), text);
  return conf;
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(setting, m) {
  using namespace orbisk;
  m.doc() = "Per-user paths and the YAML user configuration file.";
  py::object user_path = os_path().attr("expanduser")("~");
  py::object root_path = join(user_path, ".pellix");
  m.attr("USER_PATH") = user_path;
  m.attr("ROOT_PATH") = root_path;
  m.attr("CONF_PATH") = join(root_path, "config.yml");

  ClassBuilder cls(m, "confile", "The user configuration file, read and rewritten by dotted keys.");
  cls.attr("conf", py::none())
      .attr("path", join(root_path, "config.yml"))
      .def_classmethod("load", &load, py::arg("cls"), py::arg("force") = false)
      .def_classmethod("get", &get, py::arg("cls"), py::arg("key"), py::arg("default") = py::none())
      .def_classmethod("set", &set, py::arg("cls"), py::arg("key"), py::arg("value"));
  py::object confile = cls.finish();

  // Both directories share one data root; a null "data.path" means none is set.
  for (auto [name, leaf] : {std::pair{"INFO_PATH", "pellix"}, std::pair{"DATA_PATH", "tldata"}}) {
    py::object root = confile.attr("get")("data.path", root_path);
    if (root.is_none()) root = root_path;
    m.attr(name) = join(root, leaf);
  }
}
