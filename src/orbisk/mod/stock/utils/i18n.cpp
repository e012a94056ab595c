// Localisation of user messages through the interpreter's gettext, with the
// Chinese catalogue shipped in translations/ beside this module.
#include "pybridge/bridge.h"
#include "pybridge/descriptors.h"
#include "pybridge/fast.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.stock.utils.i18n";
constexpr const char* kDomain = "messages";
constexpr const char* kChinese = "zh_Hans_CN";
constexpr const char* kCatalogueDir = "translations";

// Module globals, read at each call like a Python module's names.
ModuleGlobal os_mod(kModule, "os");
ModuleGlobal null_translations(kModule, "NullTranslations");
ModuleGlobal translation(kModule, "translation");
ModuleGlobal system_log(kModule, "system_log");
ModuleGlobal to_utf8(kModule, "to_utf8");
ModuleGlobal module_file(kModule, "__file__");
ModuleGlobal localization(kModule, "localization");

bool contains(py::handle text, const Name& part) {
  int found = PySequence_Contains(text.ptr(), part.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

void init(py::object self, py::object trans) {
  // An identity test: a translations object that tests false is still used.
  set(self, ORBISK_NAME("trans"), trans.is_none() ? null_translations()() : trans);
}

py::object default_catalogue_dir() {
  py::object path = os_mod().attr("path");
  return path.attr("join")(path.attr("dirname")(path.attr("abspath")(module_file())), kCatalogueDir);
}

void set_locale(py::object self, py::object locales, py::object trans_dir) {
  py::object first = locales[py::int_(0)];
  if (first.is_none()) {
    set(self, ORBISK_NAME("trans"), orbisk::call(null_translations()));
    return;
  }
  py::object lowered = call_method(first, ORBISK_NAME("lower"));
  // "en" wins over "cn": en_cn stays untranslated.
  if (contains(lowered, ORBISK_NAME("en"))) {
    set(self, ORBISK_NAME("trans"), orbisk::call(null_translations()));
    return;
  }
  py::object languages = locales;
  if (contains(lowered, ORBISK_NAME("cn"))) {
    py::list only_chinese;
    only_chinese.append(kChinese);
    languages = only_chinese;
  }
  try {
    if (trans_dir.is_none()) trans_dir = default_catalogue_dir();
    // gettext reads each catalogue whole: only regular files of bounded size.
    for (py::handle mofile : py::module_::import("gettext").attr("find")(kDomain, trans_dir, languages, true)) {
      py::object st = py::module_::import("os").attr("stat")(mofile);
      if (!py::module_::import("stat").attr("S_ISREG")(st.attr("st_mode")).cast<bool>() ||
          st.attr("st_size").cast<long long>() > (64LL << 20)) {
        raise(PyExc_OSError, "not a regular catalogue file of at most 64 MiB: " + py::str(mofile).cast<std::string>());
      }
    }
    set(self, ORBISK_NAME("trans"),
        translation()(py::arg("domain") = kDomain, py::arg("localedir") = trans_dir,
                      py::arg("languages") = languages));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // No catalogue is a normal state (messages then show as their ids).
    system_log().attr("debug")(e.value());
    set(self, ORBISK_NAME("trans"), orbisk::call(null_translations()));
  }
}

py::object gettext(py::object message) {
  py::object loc = localization();
  py::list chinese;
  chinese.append(py::handle(ORBISK_NAME("cn").ptr()));
  call_method(loc, ORBISK_NAME("set_locale"), chinese);
  py::object text = call_method(get(loc, ORBISK_NAME("trans")), ORBISK_NAME("gettext"), message);
  return orbisk::call(to_utf8(), text);
}

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(i18n, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Turns message ids (English texts with open {} placeholders) into the texts users see.";

  // The names a Python module would bind with `import os.path` and `from ... import ...`.
  py::module_::import("os.path");
  m.attr("os") = py::module_::import("os");
  py::module_ gettext_mod = py::module_::import("gettext");
  m.attr("NullTranslations") = gettext_mod.attr("NullTranslations");
  m.attr("translation") = gettext_mod.attr("translation");
  m.attr("system_log") = py::module_::import("pellix.utils.logger").attr("system_log");
  m.attr("to_utf8") = py::module_::import("pellix.utils.py2").attr("to_utf8");

  ClassBuilder cls(m, "Localization", "Holds the translations object that gettext uses.");
  cls.def("__init__", &init, py::arg("self"), py::arg("trans") = py::none());
  cls.def("set_locale", &set_locale, py::arg("self"), py::arg("locales"), py::arg("trans_dir") = py::none());
  py::object localization_cls = cls.finish();

  m.attr("localization") = localization_cls();
  m.def("gettext", &gettext, py::arg("message"), py::pos_only(),
        "The Chinese text of a message id, or the id itself when the catalogue lacks it.");
}
