// Localisation of user messages through the interpreter's gettext, with the
// Chinese catalogue shipped in translations/ beside this module.
#include "pybridge/classes.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kChinese = "zh_Hans_CN";
constexpr long long kMaxCatalogueBytes = 64LL << 20;

// What the module takes from others (its names too, as `import os.path` and
// `from ... import ...` bind them), and its own names, read at each call.
const Export os_mod("os", "os");
const Export null_translations("NullTranslations", "gettext:NullTranslations");
const Export translation("translation", "gettext:translation");
const Export system_log("system_log", "pellix.utils.logger:system_log");
const Export to_utf8("to_utf8", "pellix.utils.py2:to_utf8");
const Imported find_catalogues("gettext", "find");
const Imported os_stat("os", "stat");
const Imported is_regular("stat", "S_ISREG");
const ModuleGlobal module_file("orbisk.mod.stock.utils.i18n", "__file__");
const ModuleGlobal localization("orbisk.mod.stock.utils.i18n", "localization");

const Signature kInit("__init__", {"trans=None"});
const Signature kSetLocale("set_locale", {"locales", "trans_dir=None"});
const Signature kGettext("gettext", {"message", "/"});

void use_identity(py::handle self) { set(self, ORBISK_NAME("trans"), call(null_translations())); }

py::object localization_init(py::handle self, FastArgs a) {
  py::handle trans;
  kInit.bind(a, &trans);
  // An identity test: a translations object that tests false is still used.
  if (trans.is_none()) {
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
      raise_format(PyExc_OSError, "not a regular catalogue file of at most 64 MiB: %S", mofile.ptr());
    }
  }
}

py::object localization_set_locale(py::handle self, FastArgs a) {
  py::handle arg[2];
  kSetLocale.bind(a, arg);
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
  py::object languages = borrow(locales);
  if (contains(lowered, ORBISK_NAME("cn"))) {
    py::list only_chinese;
    only_chinese.append(py::str(kChinese));
    languages = only_chinese;
  }
  answer_failure(
      [&] {
        py::object trans_dir = !arg[1].is_none() ? borrow(arg[1]) : default_catalogue_dir();
        check_catalogues(trans_dir, languages);
        set(self, ORBISK_NAME("trans"), call(translation(), "domain"_kw = ORBISK_NAME("messages"),
                                             "localedir"_kw = trans_dir, "languages"_kw = languages));
      },
      [&](const py::error_already_set& e) {
        // No catalogue is a normal state (messages then show as their ids).
        call_method(system_log(), ORBISK_NAME("debug"), e.value());
        use_identity(self);
      });
  return py::none();
}

py::object gettext(py::handle, FastArgs a) {
  py::handle message;
  kGettext.bind(a, &message);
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

  py::object localization_cls = ClassBuilder(m, "Localization", "Holds the translations object that gettext uses.")
                                    .method<localization_init>(kInit)
                                    .method<localization_set_locale>(kSetLocale)
                                    .finish();

  m.attr("localization") = localization_cls();
  def_function<gettext>(m, kGettext,
                        "The Chinese text of a message id, or the id itself when the catalogue lacks it.");
}
