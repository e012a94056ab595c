// Per-user paths and the YAML user configuration file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "native/text.h"
#include "pybridge/bridge.h"
#include "pybridge/descriptors.h"
#include "pybridge/files.h"

namespace orbisk {
namespace {

Imported os_path("os.path");
Imported yaml_mod("yaml");

py::object join(py::handle a, const char* b) { return os_path().attr("join")(a, b); }

// PyYAML's libyaml loader and dumper when it has them: the same safe subset of
// YAML, much faster; the pure ones otherwise.
py::object safe_load(py::handle text) {
  py::object yaml = py::reinterpret_borrow<py::object>(yaml_mod());
  if (py::hasattr(yaml, "CSafeLoader")) return yaml.attr("load")(text, py::arg("Loader") = yaml.attr("CSafeLoader"));
  return yaml.attr("safe_load")(text);
}

py::object safe_dump(py::handle data) {
  py::object yaml = py::reinterpret_borrow<py::object>(yaml_mod());
  if (py::hasattr(yaml, "CSafeDumper")) return yaml.attr("dump")(data, py::arg("Dumper") = yaml.attr("CSafeDumper"));
  return yaml.attr("safe_dump")(data);
}

// Writers of the file, one at a time: threads of this process by a mutex,
// processes by an exclusive lock on a file beside it.  Both are waited for
// without the GIL.
std::mutex g_writers;

class WriterLock {
 public:
  explicit WriterLock(const std::string& config) {
    {
      py::gil_scoped_release release;
      g_writers.lock();
    }
    std::string path = config + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      if (errno == ENOENT) return;  // no directory: the write fails as it would anyway
      int err = errno;
      g_writers.unlock();
      errno = err;
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
      throw py::error_already_set();
    }
    int r;
    {
      py::gil_scoped_release release;
      do {
        r = ::flock(fd_, LOCK_EX);
      } while (r != 0 && errno == EINTR);
    }
    if (r != 0) {
      int err = errno;
      ::close(fd_);
      g_writers.unlock();
      errno = err;
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
      throw py::error_already_set();
    }
  }
  ~WriterLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the file lock
    g_writers.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  int fd_ = -1;
};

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
    conf = safe_load(text);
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
  safe_dump(value);
  // Re-read, change and replace under the writers' lock: no other writer's key
  // is lost between this one's read and its write.
  std::string target = py::str(os_path().attr("realpath")(cls.attr("path")));
  WriterLock lock(target);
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
  py::object text = safe_dump(conf);
  write_config(cls.attr("path"), text);
  return conf;
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(setting, m) {
  orbisk::guard_old_pickle_protocols();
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
      .def_classmethod("get", static_cast<py::object (*)(py::object, const std::string&, py::object)>(&get), py::arg("cls"), py::arg("key"), py::arg("default") = py::none())
      .def_classmethod("set", static_cast<py::object (*)(py::object, const std::string&, py::object)>(&set), py::arg("cls"), py::arg("key"), py::arg("value"));
  py::object confile = cls.finish();

  // Both directories share one data root; a null "data.path" means none is set.
  for (auto [name, leaf] : {std::pair{"INFO_PATH", "pellix"}, std::pair{"DATA_PATH", "tldata"}}) {
    py::object root = confile.attr("get")("data.path", root_path);
    if (root.is_none()) root = root_path;
    m.attr(name) = join(root, leaf);
  }
}
