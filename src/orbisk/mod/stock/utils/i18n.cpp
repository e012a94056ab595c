// Localisation of user messages through the interpreter's gettext, with the
// Chinese catalogue shipped in translations/ beside this module.
#include "pybridge/classes.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.stock.utils.i18n";
constexpr const char* kChinese = "zh_Hans_CN";
constexpr long long kMaxCatalogueBytes = 64LL << 20;

// Module globals, read at each call like a Python module's names.
const ModuleGlobal os_mod(kModule, "os");
const ModuleGlobal null_translations(kModule, "NullTranslations");
const ModuleGlobal translation(kModule, "translation");
const ModuleGlobal system_log(kModule, "system_log");
const ModuleGlobal to_utf8(kModule, "to_utf8");
const ModuleGlobal module_file(kModule, "__file__");
const ModuleGlobal localization(kModule, "localization");

const Imported find_catalogues("gettext", "find");
const Imported os_stat("os", "stat");
const Imported is_regular("stat", "S_ISREG");

void use_identity(py::handle self) { set(self, ORBISK_NAME("trans"), call(null_translations())); }

py::object localization_init(py::handle self, FastArgs a) {
  static const Signature sig("__init__", {"trans"}, 0);
  py::handle trans;
  sig.bind(a, &trans);
  // An identity test: a translations object that tests false is still used.
  if (!trans || trans.is_none()) {
    use_identity(self);
  } else {
    set(self, ORBISK_NAME("trans"), trans);
  }
  return py::none();
}

py::object default_catalogue_dir() {
  py::object path = get(os_mod(), ORBISK_NAME("path"));
  py::object here = call_method(path, ORBISK_NAME("dirname"), call_method(path, ORBISK_NAME("abspath"), module_file()));
  return call_method(path, ORBISK_NAME("join"), here, ORBISK_NAME("translations"));
}

// gettext reads each catalogue whole: only regular files of bounded size.
void check_catalogues(py::handle trans_dir, py::handle languages) {
  py::object found = call(find_catalogues(), ORBISK_NAME("messages"), trans_dir, languages, py::bool_(true));
  for (py::handle mofile : found) {
    py::object st = call(os_stat(), mofile);
    if (!truthy(call(is_regular(), get(st, ORBISK_NAME("st_mode")))) ||
        compare(get(st, ORBISK_NAME("st_size")), py::int_(kMaxCatalogueBytes), Py_GT)) {
      raise(PyExc_OSError, "not a regular catalogue file of at most 64 MiB: " + py::str(mofile).cast<std::string>());
    }
  }
}

py::object localization_set_locale(py::handle self, FastArgs a) {
  static const Signature sig("set_locale", {"locales", "trans_dir"}, 1);
  py::handle arg[2];
  sig.bind(a, arg);
  py::handle locales = arg[0];
  py::object first = item(locales, py::int_(0));
  if (first.is_none()) {
    use_identity(self);
    return py::none();
  }
  py::object lowered = call_method(first, ORBISK_NAME("lower"));
  // "en" wins over "cn": en_cn stays untranslated.
  if (contains(lowered, ORBISK_NAME("en"))) {
    use_identity(self);
    return py::none();
  }
  py::object languages = py::reinterpret_borrow<py::object>(locales);
  if (contains(lowered, ORBISK_NAME("cn"))) {
    py::list only_chinese;
    only_chinese.append(py::str(kChinese));
    languages = only_chinese;
  }
  try {
    py::object trans_dir = arg[1] && !arg[1].is_none() ? py::reinterpret_borrow<py::object>(arg[1]) : default_catalogue_dir();
    check_catalogues(trans_dir, languages);
    py::dict kwargs;
    kwargs[py::handle(ORBISK_NAME("domain"))] = py::handle(ORBISK_NAME("messages"));
    kwargs[py::handle(ORBISK_NAME("localedir"))] = trans_dir;
    kwargs[py::handle(ORBISK_NAME("languages"))] = languages;
    set(self, ORBISK_NAME("trans"), call_with(translation(), py::tuple(), kwargs));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // No catalogue is a normal state (messages then show as their ids).
    call_method(system_log(), ORBISK_NAME("debug"), e.value());
    use_identity(self);
  }
  return py::none();
}

py::object gettext(py::handle, FastArgs a) {
  static const Signature sig("gettext", {"message"});
  if (a.kwnames && PyTuple_GET_SIZE(a.kwnames) > 0) raise(PyExc_TypeError, "gettext() takes no keyword arguments");
  py::handle message;
  sig.bind(a, &message);
  py::object loc = localization();
  py::list chinese;
  chinese.append(py::handle(ORBISK_NAME("cn")));
  call_method(loc, ORBISK_NAME("set_locale"), chinese);
  py::object text = call_method(get(loc, ORBISK_NAME("trans")), ORBISK_NAME("gettext"), message);
  return call(to_utf8(), text);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(i18n, m) {
  using namespace orbisk;
  m.doc() = "Turns message ids (English texts with open {} placeholders) into the texts users see.";

  // The names a Python module would bind with `import os.path` and `from ... import ...`.
  py::module_::import("os.path");
  m.attr("os") = py::module_::import("os");
  py::module_ gettext_mod = py::module_::import("gettext");
  m.attr("NullTranslations") = gettext_mod.attr("NullTranslations");
  m.attr("translation") = gettext_mod.attr("translation");
  m.attr("system_log") = py::module_::import("pellix.utils.logger").attr("system_log");
  m.attr("to_utf8") = py::module_::import("pellix.utils.py2").attr("to_utf8");

  py::object localization_cls = ClassBuilder(m, "Localization", "Holds the translations object that gettext uses.")
                                    .method<localization_init>("__init__")
                                    .method<localization_set_locale>("set_locale")
                                    .finish();

  m.attr("localization") = localization_cls();
  def_function<gettext>(m, "gettext",
                        "The Chinese text of a message id, or the id itself when the catalogue lacks it.");
}
