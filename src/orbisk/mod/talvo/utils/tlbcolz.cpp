// The dataset tree: one bcolz root directory per instrument and dataset kind
// under the data root, each guarded by a lock file beside it.  Readers open under
// the shared lock; creating, appending and deleting hold it exclusive.
#include <string>
#include <utility>
#include <vector>

#include "pybridge/bridge.h"
#include "pybridge/context.h"
#include "pybridge/descriptors.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.talvo.utils.tlbcolz";
ModuleGlobal bcolz_g(kModule, "bcolz");
ModuleGlobal filelock_g(kModule, "filelock");
ModuleGlobal os_g(kModule, "os");
ModuleGlobal shutil_g(kModule, "shutil");
ModuleGlobal np_g(kModule, "np");
ModuleGlobal lock_g(kModule, "lock");
ModuleGlobal attach_g(kModule, "attach");

// Attribute names, interned once.
struct Names {
  PyObject* name;
  PyObject* path;
  PyObject* dtype;
  PyObject* index;
  PyObject* fields;
  PyObject* index_col;
  PyObject* single;
  PyObject* shm_path;
  PyObject* instance;
  PyObject* init;
  PyObject* name_config;
  PyObject* cache_path;
  PyObject* hasobject;
  PyObject* lock_suffix;
};
Names n;

// ---------------------------------------------------------------------------
// The catalogue.

struct Layout {
  const char* name;
  const char* index;                     // nullptr: "trade_date"
  std::vector<const char*> fields;
  std::vector<const char*> text_types;   // tables: one type per field; empty: plain array
  const char* second_dtype_name = nullptr;  // the table's dtype names its 2nd column so
};

std::vector<const char*> tick_fields() {
  std::vector<const char*> f = {"trade_date", "prev_close", "open", "high", "low", "current",
                                "volume", "amount", "cjcs"};
  static const char* ladder[] = {
      "b1_p",  "b1_v",  "b2_p", "b2_v", "b3_p", "b3_v", "b4_p", "b4_v", "b5_p", "b5_v",
      "a1_p",  "a1_v",  "a2_p", "a2_v", "a3_p", "a3_v", "a4_p", "a4_v", "a5_p", "a5_v",
      "b6_p",  "b6_v",  "b7_p", "b7_v", "b8_p", "b8_v", "b9_p", "b9_v", "b10_p", "b10_v",
      "a6_p",  "a6_v",  "a7_p", "a7_v", "a8_p", "a8_v", "a9_p", "a9_v", "a10_p", "a10_v"};
  for (const char* s : ladder) f.push_back(s);
  for (const char* s : {"total_bid", "average_bid", "total_ask", "average_ask"}) f.push_back(s);
  return f;
}

std::vector<Layout> catalogue() {
  const std::vector<const char*> repo = {"trade_date", "open", "high", "low", "close",
                                         "volume", "quote_rate", "factor", "prev_close", "turnover"};
  const std::vector<const char*> forex = {"trade_date", "open", "high", "low", "close"};
  const std::vector<const char*> industry = {
      "date", "industryid1", "industryid2", "industryid3", "s_industryid1", "s_industryid2",
      "s_industryid3", "c_industryid", "c_industryid2", "ci_industryid1", "ci_industryid2",
      "ci_industryid3", "gi_industryid1", "gi_industryid2", "gi_industryid3", "gi_industryid4"};
  std::vector<const char*> industry_types(industry.size(), "<U21");
  industry_types[0] = "float";
  return {
      {"daily", nullptr,
       {"trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit",
        "low_limit", "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price",
        "prev_close", "turnover", "is_st"},
       {}},
      {"minute", nullptr,
       {"trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate",
        "factor", "is_paused"},
       {}},
      {"daily_fund", nullptr,
       {"trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit",
        "low_limit", "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price",
        "prev_close", "turnover"},
       {}},
      {"daily_futures", nullptr,
       {"trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume",
        "turnover", "change", "change1", "quote_rate", "open_interest", "avg_price", "settle",
        "prev_settle", "pos_change", "amp_rate", "prev_close", "main_contract", "buy_margin",
        "sell_margin", "flat_fee", "float_fee", "float_today", "d1_buy_margin", "d1_sell_margin",
        "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"},
       {}},
      {"minute_futures", nullptr,
       {"trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size", "in_size",
        "deal_cnt", "open_interest"},
       {}},
      {"daily_repo", nullptr, repo, {}},
      {"minute_repo", nullptr, repo, {}},
      {"daily_option", "date",
       {"date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close", "change",
        "change1", "quote_rate", "volume", "turnover", "delta", "implied_volatility",
        "exercise_amount"},
       {}},
      {"minute_option", nullptr,
       {"trade_date", "prev_close", "open", "high", "low", "close", "avg_price", "quote_rate",
        "quote", "volume", "volume_num", "turnover"},
       {}},
      {"daily_metal", nullptr,
       {"trade_date", "open", "high", "low", "close", "weighted_avg_price", "volume", "turnover",
        "change", "change_rate"},
       {}},
      {"minute_metal", nullptr, {"trade_date", "open", "high", "low", "close", "volume", "turnover"}, {}},
      {"daily_forex", nullptr, forex, {}},
      {"minute_forex", nullptr, forex, {}},
      {"fund_net_value", "date",
       {"date", "unit_net_value", "acc_net_value", "pre_net_value", "fund_unit_income",
        "seven_day_annual_rate_return", "size"},
       {}},
      {"fund_ota_fee", "date",
       {"date", "fee_type_code", "fee_mode_code", "exchange_code", "fee_order", "value_downlimit",
        "value_uplimit", "holding_down_limit", "holding_up_limit", "fee_rate", "fee_per"},
       {}},
      {"fund_ota_quota", "date",
       {"date", "quota_obj", "quota_type", "sale_organ", "first_low_amount", "append_low_amount",
        "include_fee", "first_low_share", "is_latest", "append_low_share", "high_amount",
        "high_share", "exchange"},
       {}},
      {"fund_ota_status", "date", {"date", "trade_type", "status_type", "charge_mode", "money"}, {}},
      {"index_stocks", "date", {"date", "stock_symbols"}, {"float", "<U70000"}},
      {"symbol_industry", "date", industry, industry_types},
      {"concept_stocks", "date", {"date", "stock_symbols"}, {"float", "<U20000"}},
      {"industry_stocks", "date", {"date", "stock_symbols"}, {"float", "<U6000"}},
      {"index_weight", "date", {"date", "symbol_weight"}, {"float", "<U65000"}, "stock_symbols"},
      {"mtss", "date",
       {"date", "fin_value", "fin_buy_value", "fin_refund_value", "sec_value", "sec_sell_value",
        "sec_refund_value", "fin_sec_value", "fin_margin", "cost"},
       {}},
      {"money_flow", "date",
       {"date", "act_buy_xl", "pas_buy_xl", "act_buy_l", "pas_buy_l", "act_buy_m", "pas_buy_m",
        "act_sell_xl", "pas_sell_xl", "act_sell_l", "pas_sell_l", "act_sell_m", "pas_sell_m",
        "buy_l", "sell_l", "dde_l", "net_flow_rate", "l_net_value"},
       {}},
      {"tick", nullptr, tick_fields(), {}},
  };
}

py::dict name_config() {
  py::dict config;
  for (const Layout& l : catalogue()) {
    py::dict entry;
    py::list fields;
    for (const char* f : l.fields) fields.append(f);
    entry["fields"] = fields;
    if (l.index) entry["index"] = l.index;
    if (!l.text_types.empty()) {
      py::list dtype;
      for (std::size_t i = 0; i < l.fields.size(); ++i) {
        const char* column = (i == 1 && l.second_dtype_name) ? l.second_dtype_name : l.fields[i];
        dtype.append(py::make_tuple(column, l.text_types[i]));
      }
      entry["dtype"] = dtype;
    }
    config[l.name] = entry;
  }
  return config;
}

// ---------------------------------------------------------------------------
// Module functions.

py::object lock(py::object rootdir, py::object share) {
  PyObject* file = PyNumber_Add(rootdir.ptr(), n.lock_suffix);
  if (!file) throw py::error_already_set();
  py::object lock_file = py::reinterpret_steal<py::object>(file);
  return filelock_g().attr("FileLock")(lock_file, py::arg("share") = share);
}

// A stored dataset of Python objects is refused before any row is read: bcolz
// unpickles such chunks when they are read, which would run code from a file.
void refuse_objects(py::handle rootdir, py::handle opened) {
  if (!truthy(get(get(opened, n.dtype), n.hasobject))) return;
  PyErr_Format(PyExc_ValueError,
               "dataset %R holds Python objects; only numeric and text layouts are read",
               rootdir.ptr());
  throw py::error_already_set();
}

py::object attach(py::object rootdir, py::object mode, py::kwargs kwargs) {
  py::object manager = lock_g()(rootdir, py::arg("share") = true);
  py::object opened = with_context(manager, [&]() {
    py::object open = bcolz_g().attr("open");
    py::object obj = open(rootdir, mode, **kwargs);
    refuse_objects(rootdir, obj);
    return obj;
  });
  return opened;
}

// ---------------------------------------------------------------------------
// TlBcolz

py::object new_instance(py::object cls, py::object name) {
  py::object registry = get(cls, n.instance);
  int has = PySequence_Contains(registry.ptr(), name.ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) {
    py::object base_new = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__new__");
    py::object bare = base_new(cls);
    registry[name] = get(bare, n.init)(name);
  }
  return registry[name];
}

py::object init(py::object self, py::object name) {
  try {
    py::object entry = get(self, n.name_config)[name];
    set(self, n.name, name);
    set(self, n.path, os_g().attr("path").attr("join")(get(self, n.cache_path), name));
    set(self, n.fields, entry["fields"]);
    py::object index = entry.contains("index") ? py::object(entry["index"]) : py::object(py::str("trade_date"));
    set(self, n.index, index);
    set(self, n.index_col, get(self, n.fields).attr("index")(index));
    bool has_dtype = entry.contains("dtype");
    py::object spec = has_dtype ? py::object(entry["dtype"]) : py::object(py::str("float64"));
    set(self, n.dtype, np_g().attr("dtype")(spec));
    set(self, n.single, py::bool_(!(has_dtype && PyList_Check(spec.ptr()))));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    HandlingException handling(e);
    py::str message = py::str("name ({}) is not support.").format(name);
    raise(PyExc_KeyError, message.cast<std::string>());
  }
  return self;
}

// One path component: not empty, not "." or "..", no separator, no NUL.
py::object shm_path(py::object self, py::object symbol) {
  if (!PyUnicode_Check(symbol.ptr())) {
    PyErr_Format(PyExc_TypeError, "instrument key must be text, not %.100s", Py_TYPE(symbol.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_ssize_t len = PyUnicode_GetLength(symbol.ptr());
  bool bad = len == 0 || PyUnicode_CompareWithASCIIString(symbol.ptr(), ".") == 0 ||
             PyUnicode_CompareWithASCIIString(symbol.ptr(), "..") == 0 ||
             PyUnicode_FindChar(symbol.ptr(), '/', 0, len, 1) != -1 ||
             PyUnicode_FindChar(symbol.ptr(), '\0', 0, len, 1) != -1;
  if (bad) {
    PyErr_Format(PyExc_ValueError, "instrument key %R is not one path component", symbol.ptr());
    throw py::error_already_set();
  }
  py::object path = get(self, n.path);
  if (PyUnicode_Check(path.ptr())) {
    Py_ssize_t plen = PyUnicode_GetLength(path.ptr());
    if (plen > 0 && PyUnicode_ReadChar(path.ptr(), plen - 1) != '/') {
      PyObject* joined = PyUnicode_FromFormat("%U/%U", path.ptr(), symbol.ptr());
      if (!joined) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(joined);
    }
  }
  return os_g().attr("path").attr("join")(path, symbol);
}

py::object attach_method(py::object self, py::object symbol, py::object mode) {
  py::object f = get(self, n.shm_path)(symbol);
  return attach_g()(f, mode);
}

py::object create(py::object self, py::object symbol, py::object data) {
  py::object f = get(self, n.shm_path)(symbol);
  return with_context(lock_g()(f), [&]() {
    const char* kind = truthy(get(self, n.single)) ? "carray" : "ctable";
    return bcolz_g().attr(kind)(data, py::arg("rootdir") = f);
  });
}

py::object append(py::object self, py::object symbol, py::object data) {
  py::object f = get(self, n.shm_path)(symbol);
  with_context(lock_g()(f), [&]() {
    py::object opened = bcolz_g().attr("open")(py::arg("rootdir") = f, py::arg("mode") = "a");
    refuse_objects(f, opened);
    opened.attr("append")(data);
    opened.attr("flush")();
    return py::object(py::none());
  });
  return py::none();
}

py::object delete_dataset(py::object self, py::object symbol, py::object force) {
  py::object f = get(self, n.shm_path)(symbol);
  with_context(lock_g()(f), [&]() {
    if (!truthy(force) || truthy(os_g().attr("path").attr("exists")(f))) {
      shutil_g().attr("rmtree")(f);
    }
    return py::object(py::none());
  });
  return py::none();
}

py::object list_entries(py::object self) { return os_g().attr("listdir")(get(self, n.path)); }

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(tlbcolz, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  m.doc() = "The dataset tree: per-instrument bcolz datasets under lock files.";
  n = Names{intern("name"),        intern("path"),        intern("dtype"),      intern("index"),
            intern("fields"),      intern("index_col"),   intern("single"),     intern("shm_path"),
            intern("_instance"),   intern("_init"),       intern("name_config"), intern("CACHE_PATH"),
            intern("hasobject"),   intern(".lock")};

  m.attr("os") = py::module_::import("os");
  m.attr("shutil") = py::module_::import("shutil");
  m.attr("np") = py::module_::import("numpy");
  m.attr("bcolz") = py::module_::import("bcolz");
  m.attr("filelock") = py::module_::import("orbisk.mod.talvo.utils.filelock");
  py::object data_path = py::module_::import("orbisk.mod.talvo.setting").attr("DATA_PATH");

  m.def("lock", &lock, py::arg("rootdir"), py::arg("share") = false,
        "A new, not yet acquired lock on the file `rootdir` + \".lock\"; shared when `share`.");
  m.def("attach", &attach, py::arg("rootdir"), py::arg("mode") = "r",
        "Opens the bcolz root directory `rootdir` under its shared lock.");

  py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
  py::tuple slots = py::make_tuple("name", "path", "dtype", "index", "fields", "index_col", "single");
  ClassBuilder cls(m, "TlBcolz");
  cls.attr("__slots__", slots)
      .attr("_instance", py::dict())
      .attr("CACHE_PATH", data_path)
      .attr("name_config", name_config())
      .attr("__new__", staticmethod(py::cpp_function(&new_instance, py::name("__new__"),
                                                     py::arg("cls"), py::arg("name"))))
      .def("_init", &init, py::arg("self"), py::arg("name"))
      .def("shm_path", &shm_path, py::arg("self"), py::arg("symbol"))
      .def("attach", &attach_method, py::arg("self"), py::arg("symbol"), py::arg("mode") = "r")
      .def("create", &create, py::arg("self"), py::arg("symbol"), py::arg("data"))
      .def("append", &append, py::arg("self"), py::arg("symbol"), py::arg("data"))
      .def("delete", &delete_dataset, py::arg("self"), py::arg("symbol"), py::arg("force") = false)
      .def("list", &list_entries, py::arg("self"));
  cls.finish();
}
