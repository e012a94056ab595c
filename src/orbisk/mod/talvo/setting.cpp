// Per-user paths and the YAML user configuration file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <string>
#include <vector>

#include "native/text.h"
#include "pybridge/classes.h"
#include "pybridge/files.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

const Imported os_path("os.path");
const Imported yaml_mod("yaml");
const Imported string_io("io", "StringIO");

py::object join(py::handle a, const char* b) { return call_method(os_path(), ORBISK_NAME("join"), a, py::str(b)); }

// PyYAML's libyaml loader and dumper when it has them: the same safe subset of
// YAML, much faster; the pure ones otherwise.  The text goes in as a stream
// named by the file, so that a syntax error says which file it is in (a plain
// text would be "<unicode string>").
py::object safe_load(py::handle text, py::handle file) {
  py::handle yaml = yaml_mod();
  py::object stream = string_io()(text);
  set(stream, ORBISK_NAME("name"), py::str(file));
  if (py::object loader = get_optional(yaml, ORBISK_NAME("CSafeLoader"))) {
    return call_method(yaml, ORBISK_NAME("load"), stream, "Loader"_kw = loader);
  }
  return call_method(yaml, ORBISK_NAME("safe_load"), stream);
}

py::object safe_dump(py::handle data) {
  py::handle yaml = yaml_mod();
  if (py::object dumper = get_optional(yaml, ORBISK_NAME("CSafeDumper"))) {
    return call_method(yaml, ORBISK_NAME("dump"), data, "Dumper"_kw = dumper);
  }
  return call_method(yaml, ORBISK_NAME("safe_dump"), data);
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

// A value of the file as an error shows it: its type and a bounded repr.
std::string shown_value(py::handle value) {
  py::str text = py::repr(value);
  if (py::len(text) > 60) text = py::str(text[py::slice(0, 57, 1)]) + py::str("...");
  return std::string(Py_TYPE(value.ptr())->tp_name) + " " + text.cast<std::string>();
}

// `level` is where the walk of the dotted `key` stands after its first `depth`
// parts: the error says which file and key, and what stands in the way.
[[noreturn]] void raise_not_mapping(PyObject* type, const char* doing, py::handle file, py::handle key,
                                    const std::vector<std::string>& parts, std::size_t depth, py::handle level) {
  std::string message = text_of(file) + ": cannot " + doing + " the key \"" + text_of(key) + "\": ";
  if (depth == 0) {
    message += "the file holds " + shown_value(level) + ", not a mapping of keys";
  } else {
    std::string where = parts[0];
    for (std::size_t i = 1; i < depth; ++i) where += "." + parts[i];
    message += "\"" + where + "\" holds " + shown_value(level) + ", not a mapping";
    // What a reader of the file would have meant.
    if (type == PyExc_AttributeError) {
      message += "; write \"" + parts[depth] + ":\" indented under \"" + parts[depth - 1] + ":\"";
    }
  }
  raise(type, message);
}

// The file's bytes as text; a byte that is not UTF-8 fails with the decoder's
// error, the file named in its reason.
py::object utf8_text(py::handle data, py::handle file) {
  return answer_failure(
      [&] { return call_method(data, ORBISK_NAME("decode"), ORBISK_NAME("utf-8")); },
      [](const py::error_already_set& e) { return e.matches(PyExc_UnicodeDecodeError); },
      [&](const py::error_already_set& caught) -> py::object {
        py::object bad = caught.value();
        py::str reason = py::str(get(bad, ORBISK_NAME("reason"))) + py::str(" (in " + text_of(file) + ")");
        py::object named = call(py::handle(PyExc_UnicodeDecodeError), get(bad, ORBISK_NAME("encoding")),
                                get(bad, ORBISK_NAME("object")), get(bad, ORBISK_NAME("start")),
                                get(bad, ORBISK_NAME("end")), reason);
        set(named, ORBISK_NAME("__suppress_context__"), py::bool_(true));  // `raise ... from None`: one error
        raise_instance(named);
      });
}

py::object load_conf(py::handle cls, bool forced) {
  if (!forced) {
    py::object conf = get(cls, ORBISK_NAME("conf"));
    if (!conf.is_none()) return conf;
  }
  py::object path = get(cls, ORBISK_NAME("path"));
  py::object conf;
  if (truthy(call_method(os_path(), ORBISK_NAME("exists"), path))) {
    // Only a regular file of bounded size: a FIFO or device would hang or never end.
    py::object text = utf8_text(read_regular_file(path, kMaxConfigBytes), path);
    // The safe loader builds plain data only: the file can never construct objects.
    conf = mapping_or_empty(safe_load(text, path));
  } else {
    conf = py::dict();
  }
  set(cls, ORBISK_NAME("conf"), conf);
  return conf;
}

// The dotted key's parts; keys are text.
std::vector<std::string> key_parts(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) {
    raise_format(PyExc_TypeError, "key must be text, not %s", Py_TYPE(key.ptr())->tp_name);
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
  if (!text) throw py::error_already_set();
  return split_all(std::string_view(text, static_cast<std::size_t>(size)), '.');
}

const Signature kLoad("load", {"force=False"});
py::object confile_load(py::handle cls, FastArgs a) {
  py::handle force;
  kLoad.bind(a, &force);
  return load_conf(cls, truthy(force));
}

const Signature kGet("get", {"key", "default=None"});
py::object confile_get(py::handle cls, FastArgs a) {
  py::handle arg[2];
  kGet.bind(a, arg);
  std::vector<std::string> parts = key_parts(arg[0]);
  py::handle dflt = arg[1];
  py::object level = load_conf(cls, false);
  // Text, a number or a list offers no lookup by key.
  auto lookup = [&](std::size_t depth) {
    if (!PyDict_Check(level.ptr()) && !has(level, ORBISK_NAME("get"))) {
      raise_not_mapping(PyExc_AttributeError, "read", get(cls, ORBISK_NAME("path")), arg[0], parts, depth, level);
    }
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    lookup(i);
    level = mapping_or_empty(call_method(level, ORBISK_NAME("get"), py::str(parts[i]), py::dict()));
  }
  lookup(parts.size() - 1);
  return call_method(level, ORBISK_NAME("get"), py::str(parts.back()), dflt);
}

// A reader sees the old file or the new one, never a half-written one; an
// existing file keeps its permissions, a new one gets the usual umask.
void write_config(py::handle path, py::handle text) {
  py::object target = call_method(os_path(), ORBISK_NAME("realpath"), path);
  std::string bytes = call_method(text, ORBISK_NAME("encode"), ORBISK_NAME("utf-8")).cast<std::string>();
  struct stat st;
  std::string name = py::str(target);
  if (::stat(name.c_str(), &st) == 0) {
    replace_file(target, bytes, st.st_mode & 07777, true);
  } else {
    replace_file(target, bytes, 0666, false);
  }
}

const Signature kSet("set", {"key", "value"});
py::object confile_set(py::handle cls, FastArgs a) {
  py::handle arg[2];
  kSet.bind(a, arg);
  std::vector<std::string> parts = key_parts(arg[0]);
  py::handle value = arg[1];
  // Refuse what cannot be written back as plain YAML before anything changes.
  safe_dump(value);
  // Re-read, change and replace under the writers' lock: no other writer's key
  // is lost between this one's read and its write.
  std::string target = py::str(call_method(os_path(), ORBISK_NAME("realpath"), get(cls, ORBISK_NAME("path"))));
  WriterLock lock(target);
  py::object conf = load_conf(cls, true);
  py::object level = conf;
  // Only the file's mappings take or give an entry by key; the walk stops
  // before anything is added.
  auto descend = [&](std::size_t depth) {
    if (!PyDict_Check(level.ptr())) {
      raise_not_mapping(PyExc_TypeError, "set", get(cls, ORBISK_NAME("path")), arg[0], parts, depth, level);
    }
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    descend(i);
    py::str part(parts[i]);
    if (!contains(level, part) || item(level, part).is_none()) {
      if (PyObject_SetItem(level.ptr(), part.ptr(), py::dict().ptr()) != 0) throw py::error_already_set();
    }
    level = item(level, part);
  }
  descend(parts.size() - 1);
  if (PyObject_SetItem(level.ptr(), py::str(parts.back()).ptr(), value.ptr()) != 0) throw py::error_already_set();
  py::object text = safe_dump(conf);
  write_config(get(cls, ORBISK_NAME("path")), text);
  return conf;
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(setting, m) {
  using namespace orbisk;
  m.doc() = "Per-user paths and the YAML user configuration file.";
  py::object user_path = call_method(os_path(), ORBISK_NAME("expanduser"), ORBISK_NAME("~"));
  py::object root_path = join(user_path, ".pellix");
  m.attr("USER_PATH") = user_path;
  m.attr("ROOT_PATH") = root_path;
  m.attr("CONF_PATH") = join(root_path, "config.yml");

  py::object confile = ClassBuilder(m, "confile", "The user configuration file, read and rewritten by dotted keys.")
                           .attr("conf", py::none())
                           .attr("path", join(root_path, "config.yml"))
                           .classmethod<confile_load>(kLoad)
                           .classmethod<confile_get>(kGet)
                           .classmethod<confile_set>(kSet)
                           .finish();

  // Both directories share one data root; a null "data.path" means none is set.
  for (auto [name, leaf] : {std::pair{"INFO_PATH", "pellix"}, std::pair{"DATA_PATH", "tldata"}}) {
    py::object root = call_method(confile, ORBISK_NAME("get"), ORBISK_NAME("data.path"), root_path);
    if (root.is_none()) root = root_path;
    if (!PyUnicode_Check(root.ptr())) {
      raise(PyExc_TypeError, text_of(get(confile, ORBISK_NAME("path"))) +
                                 ": the key \"data.path\" must be text (the folder of the data tree), not " +
                                 shown_value(root));
    }
    m.attr(name) = join(root, leaf);
  }
}
