// Client of the platform's SDK web service: the call table, the bearer token with
// its refresh, and the wire format of calls and replies.  Every remote call of the
// package goes through the one client `tl_api`.  Replies are outside data: each
// exchange is bounded in time and size, redirects stay within the origin, and the
// pickled payload is rebuilt by a loader that makes plain data and nothing else.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "native/msgpack_cost.h"
#include "pybridge/classes.h"
#include "pybridge/files.h"
#include "pybridge/functions.h"
#include "pybridge/http.h"
#include "pybridge/libs.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.talvo.utils.tlrpc";

// The platform's SDK service.  ORBISK_URL replaces it; both are read once, at import.
constexpr const char* kDefaultBaseUrl = "https://sdk.orbisk.cn/sdk/";
constexpr int kTokenTtlSeconds = 7200;
constexpr int kLoginTimeoutSeconds = 10;
constexpr const char* kLoggedOut = "账号未登录, 请先登录!";
constexpr const char* kRefreshRefused = "账号认证失败, 请重新登录!";

// What the module takes from others, each imported when first used (pandas,
// NumPy and Arrow only by a reply that holds their data).
const Imported os_mod("os");
const Imported os_path("os.path");
const Imported io_mod("io");
const Imported pickle_mod("pickle");
const Imported zlib_mod("zlib");
const Imported msgpack_mod("msgpack");
const Imported read_timeout("requests.exceptions", "ReadTimeout");
const Imported setting_mod("orbisk.mod.talvo.setting");
const Imported package("orbisk");
const Imported api_exception("orbisk.utils.exception", "APIException");
const Imported partial("functools", "partial");
const Imported b64encode("base64", "b64encode");
const Imported pd_ext_array("pandas.api.extensions", "ExtensionArray");
const Imported pd_ext_dtype("pandas.api.extensions", "ExtensionDtype");
const Imported pd_block_manager("pandas.core.internals.managers", "BlockManager");
const Imported pd_single_manager("pandas.core.internals.managers", "SingleBlockManager");
const Imported pd_block("pandas.core.internals.blocks", "Block");
const Imported pd_unpickle_block("pandas._libs.internals", "_unpickle_block");
const Imported pd_new_index("pandas.core.indexes.base", "_new_Index");
const Imported pd_unpickle_backed("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked");
const Imported pd_datetime_array("pandas.arrays", "DatetimeArray");
const Imported pd_timedelta_array("pandas.arrays", "TimedeltaArray");
const Imported pd_period_array("pandas.arrays", "PeriodArray");
const Imported pd_categorical("pandas.arrays", "Categorical");
const Imported pd_string_array("pandas.arrays", "StringArray");
const Imported pd_integer_array("pandas.arrays", "IntegerArray");
const Imported pd_floating_array("pandas.arrays", "FloatingArray");
const Imported pd_boolean_array("pandas.arrays", "BooleanArray");
const Imported pd_arrow_string_array("pandas.arrays", "ArrowStringArray");
const Imported pd_tz_dtype("pandas.core.dtypes.dtypes", "DatetimeTZDtype");
const Imported pd_categorical_dtype("pandas.core.dtypes.dtypes", "CategoricalDtype");
const Imported pd_period_dtype("pandas.core.dtypes.dtypes", "PeriodDtype");
const Imported np_reconstruct("numpy._core.multiarray", "_reconstruct");
const Imported np_scalar("numpy._core.multiarray", "scalar");
const Imported zoneinfo_cls("zoneinfo", "ZoneInfo");
const Imported pa_py_buffer("pyarrow.lib", "py_buffer");
const Imported pa_restore_array("pyarrow.lib", "_restore_array");
const Imported pa_data_type("pyarrow.lib", "DataType");
const Imported pa_dictionary_type("pyarrow.lib", "DictionaryType");
const Imported pa_buffer("pyarrow.lib", "Buffer");
const Imported pa_chunked_array("pyarrow", "ChunkedArray");
const Imported tzinfo_cls("datetime", "tzinfo");
const Imported pd_new_datetime_index("pandas.core.indexes.datetimes", "_new_DatetimeIndex");
const Imported pd_new_timedelta_index("pandas.core.indexes.timedeltas", "_new_TimedeltaIndex");
const Imported pd_new_interval_index("pandas.core.indexes.interval", "_new_IntervalIndex");
const Imported py_unpickler("pickle", "_Unpickler");
const Imported clear_frames("traceback", "clear_frames");
const Imported ttl_cache("cachetools.func", "ttl_cache");
const Imported object_type("builtins", "object");

// Objects made once by the module body and kept for the life of the process.
const Kept g_token_memo;  // the time-limited memo around _get_token

[[noreturn]] void throw_api(py::handle message) { raise_instance(call(api_exception(), message)); }

py::object unpickling_error() { return get(pickle_mod(), ORBISK_NAME("UnpicklingError")); }

// ---------------------------------------------------------------------------
// Restricted unpickling.  A reply is remote data: an unrestricted pickle would let
// the peer run any function here.  Only the globals that rebuilding the replies'
// data types needs are resolved, each with a role that says what a reply may do
// with it; every object the reply builds is checked before anything uses it.

[[noreturn]] void refuse(const std::string& why) { raise(unpickling_error(), "refused reply: " + why); }

// How a refusal names an object of the reply: a class or a function by its name,
// anything else by its class alone; its repr could run the code of an object the
// reply left half made (a pandas array without its values crashes there).
std::string named(py::handle obj) {
  PyObject* o = obj.ptr();
  if (PyType_Check(o)) return reinterpret_cast<PyTypeObject*>(o)->tp_name;
  if (PyCFunction_Check(o) || PyFunction_Check(o)) {
    PyObject* name = PyObject_GetAttrString(o, "__qualname__");
    if (name && PyUnicode_Check(name)) return steal(name).cast<std::string>();
    Py_XDECREF(name);
    PyErr_Clear();
  }
  return std::string("a ") + Py_TYPE(o)->tp_name + " object";
}

enum class Role {
  kValue,  // only passed around (a class handed to a rebuild function, pd.NA)
  kCall,   // called by REDUCE; its result is finished data
  kMake,   // called by REDUCE; its result is an object the reply goes on to BUILD
  kNew,    // a class whose instances NEWOBJ creates and BUILD fills
};

// Role of each object that find_class has handed out (module attributes and this
// module's checked wrappers), by identity; `g_role_holders` (a list kept for the
// process) holds each of them, so none goes away while it has a role.
std::unordered_map<PyObject*, Role> g_roles;
const Kept g_role_holders([] { return py::list(); });
void give_role(py::handle obj, Role role) {
  if (PyList_Append(g_role_holders().ptr(), obj.ptr()) != 0) throw py::error_already_set();
  g_roles.emplace(obj.ptr(), role);
}
// find_class answers by "module name", filled once by the module body.
const Kept g_allowed([] { return py::dict(); });  // key -> role (int) for plain module attributes
const Kept g_wrapped([] { return py::dict(); });  // key -> this module's checked stand-in

// NumPy's and pandas' own names, through the one import of each.
py::object np_ndarray() { return get(numpy(), ORBISK_NAME("ndarray")); }
py::object np_dtype() { return get(numpy(), ORBISK_NAME("dtype")); }
py::object np_generic() { return get(numpy(), ORBISK_NAME("generic")); }
py::object pd_index() { return get(pandas(), ORBISK_NAME("Index")); }
py::object pd_multi_index() { return get(pandas(), ORBISK_NAME("MultiIndex")); }
py::object pd_frame() { return get(pandas(), ORBISK_NAME("DataFrame")); }
py::object pd_series() { return get(pandas(), ORBISK_NAME("Series")); }
py::object pd_timestamp() { return get(pandas(), ORBISK_NAME("Timestamp")); }
py::object pd_timedelta() { return get(pandas(), ORBISK_NAME("Timedelta")); }
py::object pd_period() { return get(pandas(), ORBISK_NAME("Period")); }
py::object pd_interval() { return get(pandas(), ORBISK_NAME("Interval")); }
py::object pd_nat() { return get(pandas(), ORBISK_NAME("NaT")); }
py::object pd_na() { return get(pandas(), ORBISK_NAME("NA")); }


bool is_exactly(py::handle obj, py::handle type) { return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr()); }
std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// Per-load bookkeeping lives on the unpickler: `_made` maps id -> object for every
// object the reply itself created through a rebuild path; `_pending` holds the ids
// of those that still wait for their BUILD and may not be used before it.
struct Load {
  py::handle self;
  py::list stack() const { return get(self, ORBISK_NAME("stack")); }
  py::dict made() const { return get(self, ORBISK_NAME("_made")); }
  py::set pending() const { return get(self, ORBISK_NAME("_pending")); }
  void record(py::handle obj, bool needs_build) const {
    py::int_ id(reinterpret_cast<std::uintptr_t>(obj.ptr()));
    made()[id] = obj;
    if (needs_build) pending().add(id);
  }
  bool was_made(py::handle obj) const {
    py::int_ id(reinterpret_cast<std::uintptr_t>(obj.ptr()));
    py::dict m = made();
    return contains(m, id) && item(m, id).is(obj);
  }
  bool is_pending(py::handle obj) const {
    return pending().contains(py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr())));
  }
  void built(py::handle obj) const {
    call_method(pending(), ORBISK_NAME("discard"), py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr())));
  }
};

// The unpickler that is running on this thread (loads do not nest).
thread_local PyObject* t_loader = nullptr;

Load current_load() {
  if (t_loader == nullptr) refuse("rebuild function called outside a reply");
  return Load{py::handle(t_loader)};
}

// An object still waiting for its BUILD may not be handed to anything.
void require_finished(const Load& load, py::handle obj, const char* what) {
  if (load.is_pending(obj)) refuse(std::string(what) + " used before it was filled in");
}
void require_finished_items(const Load& load, py::handle container, const char* what) {
  if (PyTuple_Check(container.ptr()) || PyList_Check(container.ptr())) {
    for (py::handle item : container) require_finished(load, item, what);
  } else if (PyDict_Check(container.ptr())) {
    for (auto item : py::reinterpret_borrow<py::dict>(container)) require_finished(load, item.second, what);
  } else {
    require_finished(load, container, what);
  }
}

// dtypes: no object fields hidden in structures, fields inside the item.
void check_dtype(py::handle dtype, int depth = 0) {
  if (!is_instance(dtype, np_dtype())) refuse("not a NumPy dtype: " + type_name(dtype));
  if (depth > 32) refuse("dtype nested too deeply");
  long long itemsize = get(dtype, ORBISK_NAME("itemsize")).cast<long long>();
  py::object fields = get(dtype, ORBISK_NAME("fields"));
  if (!fields.is_none()) {
    // A mapping proxy, not a dict: read through its values().
    for (py::handle value : call_method(fields, ORBISK_NAME("values"))) {
      if (!PyTuple_Check(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) < 2) refuse("bad dtype fields");
      py::handle sub = PyTuple_GET_ITEM(value.ptr(), 0);
      check_dtype(sub, depth + 1);
      if (truthy(get(sub, ORBISK_NAME("hasobject")))) refuse("object field inside a structured dtype");
      int overflow = 0;
      long long offset = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(value.ptr(), 1), &overflow);
      if (offset == -1 && PyErr_Occurred()) throw py::error_already_set();
      long long size = get(sub, ORBISK_NAME("itemsize")).cast<long long>();
      if (overflow || offset < 0 || offset > itemsize - size) refuse("dtype field outside its item");
    }
  }
  py::object subdtype = get(dtype, ORBISK_NAME("subdtype"));
  if (!subdtype.is_none()) {
    py::handle base = py::reinterpret_borrow<py::tuple>(subdtype)[0];
    check_dtype(base, depth + 1);
    if (truthy(get(base, ORBISK_NAME("hasobject")))) refuse("object sub-array dtype");
  }
}

bool is_object_dtype(py::handle dtype) { return get(dtype, ORBISK_NAME("kind")).cast<std::string>() == "O"; }

// Elements of object arrays: plain values only, never the reply's internals.
bool plain_value(py::handle v, int depth = 0) {
  if (v.is_none() || PyBool_Check(v.ptr()) || PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()) ||
      PyUnicode_CheckExact(v.ptr()) || PyBytes_CheckExact(v.ptr()) || PyComplex_CheckExact(v.ptr())) {
    return true;
  }
  if (PyTuple_CheckExact(v.ptr()) && depth == 0) {
    for (py::handle item : v) {
      if (!plain_value(item, 1)) return false;
    }
    return true;
  }
  if (is_instance(v, np_generic())) return true;
  for (auto t : {&pd_timestamp, &pd_timedelta, &pd_period, &pd_interval}) {
    if (is_instance(v, t())) return true;
  }
  return v.is(pd_nat()) || v.is(pd_na());
}

// Element count of a pickled shape; refuses anything but a short tuple of sizes.
long long element_count(py::handle shape) {
  if (!PyTuple_Check(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) > 32) refuse("bad array shape");
  long long count = 1;
  for (py::handle dim : shape) {
    if (!PyLong_Check(dim.ptr())) refuse("bad array shape");
    long long d = PyLong_AsLongLong(dim.ptr());
    if (d == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (d < 0 || (d > 0 && count > (1LL << 62) / d)) refuse("bad array shape");
    count *= d;
  }
  return count;
}

// BUILD of an array made by _reconstruct: (version, shape, dtype, fortran, data).
// Raw data must fill the shape exactly; an object array comes only as a list of
// plain values.  NumPy keeps large raw data as a view over the bytes it is given,
// so it is given a private copy: the reply's own bytes are never written through.
void build_array(py::handle array, py::handle state) {
  if (!PyTuple_Check(state.ptr())) refuse("bad array state");
  py::tuple st = py::reinterpret_borrow<py::tuple>(state);
  std::size_t n = st.size();
  if (n != 5 && n != 4) refuse("bad array state");
  std::size_t at = n - 4;
  py::handle shape = st[at], dtype = st[at + 1], fortran = st[at + 2], data = st[at + 3];
  long long count = element_count(shape);
  check_dtype(dtype);
  if (!PyBool_Check(fortran.ptr()) && !PyLong_Check(fortran.ptr())) refuse("bad array state");
  py::object payload;
  if (is_object_dtype(dtype)) {
    if (!PyList_Check(data.ptr()) || static_cast<long long>(PyList_GET_SIZE(data.ptr())) != count) {
      refuse("object array without its list of values");
    }
    for (py::handle item : data) {
      if (!plain_value(item)) refuse("object array holding " + type_name(item));
    }
    payload = py::reinterpret_borrow<py::object>(data);
  } else {
    if (truthy(get(dtype, ORBISK_NAME("hasobject")))) refuse("object fields in an array");
    if (!PyBytes_CheckExact(data.ptr())) refuse("array data is not a byte string");
    long long itemsize = get(dtype, ORBISK_NAME("itemsize")).cast<long long>();
    if (itemsize > 0 && count > (1LL << 62) / itemsize) refuse("bad array shape");
    if (static_cast<long long>(PyBytes_GET_SIZE(data.ptr())) != count * itemsize) {
      refuse("array data does not match its shape and dtype");
    }
    payload = steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr())));
  }
  py::tuple fresh = py::make_tuple(1, shape, dtype, fortran, payload);
  call_method(array, ORBISK_NAME("__setstate__"), fresh);
}

// The value of an array-like part of a frame: a finished NumPy or pandas array.
void check_values(const Load& load, py::handle values, long long rows, long long width, int mgr_ndim) {
  require_finished(load, values, "array");
  bool numpy_array = is_exactly(values, np_ndarray());
  if (!numpy_array && !is_instance(values, pd_ext_array())) refuse("block values of type " + type_name(values));
  py::tuple shape = get(values, ORBISK_NAME("shape"));
  if (mgr_ndim == 2 && shape.size() == 2) {
    if (shape[0].cast<long long>() != width || shape[1].cast<long long>() != rows) refuse("block shape does not match its frame");
  } else if (shape.size() == 1) {
    if (width != 1 || shape[0].cast<long long>() != rows) refuse("block length does not match its frame");
  } else {
    refuse("block of the wrong dimension");
  }
}

// Positions a block claims among the items of its manager.
py::object placement_positions(py::handle block) {
  return get(get(block, ORBISK_NAME("mgr_locs")), ORBISK_NAME("as_array"));
}

// Blocks against items and rows: every item in exactly one block, every block's
// values as wide as its positions and as long as the index.
void check_layout(const Load& load, py::handle blocks, py::handle axes, int ndim) {
  if (!PyList_Check(axes.ptr()) && !PyTuple_Check(axes.ptr())) refuse("bad manager axes");
  py::sequence ax = py::reinterpret_borrow<py::sequence>(axes);
  if (static_cast<int>(ax.size()) != ndim) refuse("manager with the wrong number of axes");
  for (py::handle a : ax) {
    require_finished(load, a, "index");
    if (!is_instance(a, pd_index())) refuse("manager axis of type " + type_name(a));
  }
  long long items = py::len(ax[0]);
  long long rows = ndim == 2 ? static_cast<long long>(py::len(ax[1])) : items;
  if (!PyList_Check(blocks.ptr()) && !PyTuple_Check(blocks.ptr())) refuse("bad manager blocks");
  std::vector<char> seen(ndim == 2 ? static_cast<std::size_t>(items) : 1, 0);
  long long covered = 0;
  for (py::handle block : blocks) {
    if (!load.was_made(block) || !is_instance(block, pd_block())) refuse("manager block of type " + type_name(block));
    py::object positions = placement_positions(block);
    long long width = py::len(positions);
    if (ndim == 2) {
      for (py::handle p : positions) {
        long long at = p.cast<long long>();
        if (at < 0 || at >= items || seen[at]) refuse("block placements do not match the columns");
        seen[at] = 1;
      }
    }
    covered += width;
    check_values(load, get(block, ORBISK_NAME("values")), rows, ndim == 2 ? width : 1, ndim);
  }
  if (ndim == 2 ? covered != items : py::len(blocks) != 1) refuse("block placements do not match the columns");
}

// Checks after BUILD (or a rebuild with state) of pandas' own arrays and dtypes.
std::string kind_of(py::handle arr) {
  return get(get(arr, ORBISK_NAME("dtype")), ORBISK_NAME("kind")).cast<std::string>();
}
int ndim_of(py::handle arr) { return get(arr, ORBISK_NAME("ndim")).cast<int>(); }

void check_finished(const Load& load, py::handle obj) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
  auto backing = [&](const char* kinds) {
    py::object nd = get(obj, ORBISK_NAME("_ndarray"));
    if (!is_exactly(nd, np_ndarray())) refuse("array backed by " + type_name(nd));
    require_finished(load, nd, "array");
    require_finished(load, get(obj, ORBISK_NAME("_dtype")), "dtype");
    if (std::string(kinds).find(kind_of(nd)) == std::string::npos) refuse("array backed by the wrong dtype");
    if (ndim_of(nd) > 2) refuse("array of the wrong dimension");
    return nd;
  };
  if (type.is(pd_datetime_array())) {
    py::object nd = backing("M");
    py::object dtype = get(obj, ORBISK_NAME("_dtype"));
    if (is_instance(dtype, np_dtype())) {
      if (!equals(dtype, get(nd, ORBISK_NAME("dtype")))) refuse("date-time array with a mismatched dtype");
    } else if (is_instance(dtype, pd_tz_dtype())) {
      py::object unit = item(call_method(numpy(), ORBISK_NAME("datetime_data"), get(nd, ORBISK_NAME("dtype"))), py::int_(0));
      if (!equals(unit, get(dtype, ORBISK_NAME("unit")))) refuse("date-time array with a mismatched unit");
    } else {
      refuse("date-time array with dtype " + type_name(dtype));
    }
  } else if (type.is(pd_timedelta_array())) {
    py::object nd = backing("m");
    if (!equals(get(obj, ORBISK_NAME("_dtype")), get(nd, ORBISK_NAME("dtype")))) {
      refuse("time-delta array with a mismatched dtype");
    }
  } else if (type.is(pd_period_array())) {
    backing("i");
    if (!is_instance(get(obj, ORBISK_NAME("_dtype")), pd_period_dtype())) refuse("period array without a period dtype");
  } else if (type.is(pd_categorical())) {
    py::object codes = backing("i");
    py::object dtype = get(obj, ORBISK_NAME("_dtype"));
    if (!is_instance(dtype, pd_categorical_dtype())) refuse("categorical without a categorical dtype");
    py::object categories = get(dtype, ORBISK_NAME("categories"));
    if (!is_instance(categories, pd_index())) refuse("categorical without categories");
    if (py::len(codes) > 0) {
      long long lo = call_method(codes, ORBISK_NAME("min")).cast<long long>();
      long long hi = call_method(codes, ORBISK_NAME("max")).cast<long long>();
      if (lo < -1 || hi >= static_cast<long long>(py::len(categories))) refuse("categorical codes outside the categories");
    }
  } else if (type.is(pd_string_array())) {
    py::object nd = backing("O");
    py::object na = pd_na();
    for (py::handle element : call_method(nd, ORBISK_NAME("ravel"))) {
      if (!element.is(na) && !PyUnicode_CheckExact(element.ptr()) && !PyFloat_CheckExact(element.ptr()) &&
          !element.is_none()) {
        refuse("text array holding " + type_name(element));
      }
    }
  } else if (type.is(pd_integer_array()) || type.is(pd_floating_array()) || type.is(pd_boolean_array())) {
    py::object data = get(obj, ORBISK_NAME("_data")), mask = get(obj, ORBISK_NAME("_mask"));
    const char* kinds = type.is(pd_integer_array()) ? "iu" : type.is(pd_floating_array()) ? "f" : "b";
    if (!is_exactly(data, np_ndarray()) || !is_exactly(mask, np_ndarray())) refuse("masked array without arrays");
    require_finished(load, data, "array");
    require_finished(load, mask, "array");
    if (std::string(kinds).find(kind_of(data)) == std::string::npos || kind_of(mask) != "b") {
      refuse("masked array of the wrong dtype");
    }
    if (!equals(get(data, ORBISK_NAME("shape")), get(mask, ORBISK_NAME("shape"))) || ndim_of(data) != 1) {
      refuse("masked array whose mask does not match");
    }
  } else if (type.is(pd_arrow_string_array())) {
    py::object chunked = get(obj, ORBISK_NAME("_pa_array"));
    if (!is_exactly(chunked, pa_chunked_array())) refuse("Arrow text array without its chunks");
  } else if (type.is(pd_tz_dtype())) {
    py::object unit = get(obj, ORBISK_NAME("_unit"));
    if (!PyUnicode_Check(unit.ptr())) refuse("time zone dtype without a unit");
    std::string u = unit.cast<std::string>();
    if (u != "s" && u != "ms" && u != "us" && u != "ns") refuse("time zone dtype with unit " + u);
    if (!is_instance(get(obj, ORBISK_NAME("_tz")), tzinfo_cls())) refuse("time zone dtype without a time zone");
  } else if (type.is(pd_categorical_dtype())) {
    py::object categories = get(obj, ORBISK_NAME("_categories"));
    if (!categories.is_none() && !is_instance(categories, pd_index())) refuse("categories of type " + type_name(categories));
    require_finished(load, categories, "index");
  }
}

// ----- the checked stand-ins that find_class hands out for rebuild functions -----
// Each is a function made here (make_function), called by REDUCE with the
// reply's arguments.

char kind_of_array(py::handle arr) { return kind_of(arr)[0]; }

const Signature kCodecsEncode("encode", {"obj", "encoding"});
py::object w_encode(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle arg[2];
  kCodecsEncode.bind(args.ptr(), kwargs.ptr(), arg);
  py::handle text = arg[0], encoding = arg[1];
  // Protocols 0-2 spell byte strings as _codecs.encode(text, "latin1").
  if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_Check(encoding.ptr())) refuse("bad byte string");
  std::string enc = encoding.cast<std::string>();
  if (enc != "latin1" && enc != "latin-1") refuse("byte string in encoding " + enc);
  return call_method(text, ORBISK_NAME("encode"), ORBISK_NAME("latin1"));
}

const Signature kBytes("bytes", {"source=()"});
py::object w_bytes(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle source;
  kBytes.bind(args.ptr(), kwargs.ptr(), &source);
  // bytes() and bytes(b"..."): never bytes(n), which would allocate n zeros.  A
  // pickled bytearray becomes an immutable byte string too.
  if (PyTuple_CheckExact(source.ptr()) && PyTuple_GET_SIZE(source.ptr()) == 0) return py::bytes("");
  if (PyBytes_CheckExact(source.ptr())) return py::reinterpret_borrow<py::object>(source);
  refuse("bad byte string");
}

const Signature kZoneUnpickle("_unpickle", {"key", "from_cache"});
py::object w_zone_unpickle(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle arg[2];
  kZoneUnpickle.bind(args.ptr(), kwargs.ptr(), arg);
  if (!PyUnicode_CheckExact(arg[0].ptr())) refuse("bad time zone key");
  return call_method(zoneinfo_cls(), ORBISK_NAME("_unpickle"), arg[0], arg[1]);
}
const Kept g_zone_unpickle;  // its function

const Signature kGetattr("getattr", {"obj", "name"});
py::object w_getattr(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle arg[2];
  kGetattr.bind(args.ptr(), kwargs.ptr(), arg);
  // Only ZoneInfo pickles through getattr (ZoneInfo._unpickle).
  if (!arg[0].is(zoneinfo_cls()) || !PyUnicode_Check(arg[1].ptr()) ||
      PyUnicode_CompareWithASCIIString(arg[1].ptr(), "_unpickle") != 0) {
    refuse("getattr in a reply");
  }
  return borrow(g_zone_unpickle());
}

const Signature kReconstruct("_reconstruct", {"cls", "shape", "typecode"});
py::object w_reconstruct(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle arg[3];
  kReconstruct.bind(args.ptr(), kwargs.ptr(), arg);
  if (!arg[0].is(np_ndarray())) refuse("array of class " + named(arg[0]));
  py::object array = call(np_reconstruct(), arg[0], py::make_tuple(0), arg[2]);
  current_load().record(array, true);
  return array;
}

const Signature kDtype("dtype", {"obj", "align=False", "copy=False"});
py::object w_dtype(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle arg[3];
  kDtype.bind(args.ptr(), kwargs.ptr(), arg);
  // Always a private copy: BUILD must never reach NumPy's shared built-in dtypes.
  if (!kwargs.empty() || !PyUnicode_Check(arg[0].ptr())) refuse("bad dtype");
  bool align = truthy(arg[1]);
  py::object dtype = call(np_dtype(), arg[0], "align"_kw = align, "copy"_kw = true);
  current_load().record(dtype, true);  // filled by the BUILD that follows
  return dtype;
}

const Signature kScalar("scalar", {"dtype", "obj=None"});
py::object w_scalar(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle arg[2];
  kScalar.bind(args.ptr(), kwargs.ptr(), arg);
  py::handle dtype = arg[0], data = arg[1];
  check_dtype(dtype);
  if (truthy(get(dtype, ORBISK_NAME("hasobject"))) || !PyBytes_CheckExact(data.ptr()) ||
      PyBytes_GET_SIZE(data.ptr()) != get(dtype, ORBISK_NAME("itemsize")).cast<Py_ssize_t>()) {
    refuse("bad NumPy scalar");
  }
  return call(np_scalar(), dtype, data);
}

const Signature kFrombuffer("_frombuffer", {"buf", "dtype", "shape", "order"});
py::object w_frombuffer(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle arg[4];
  kFrombuffer.bind(args.ptr(), kwargs.ptr(), arg);
  py::handle buffer = arg[0], dtype = arg[1], shape = arg[2], order = arg[3];
  // Protocol 5 arrays: a copy, so the array never views the reply's bytes.
  check_dtype(dtype);
  if (truthy(get(dtype, ORBISK_NAME("hasobject"))) || !PyBytes_CheckExact(buffer.ptr())) refuse("bad array buffer");
  long long count = element_count(shape);
  long long itemsize = get(dtype, ORBISK_NAME("itemsize")).cast<long long>();
  if (itemsize > 0 && count > (1LL << 62) / itemsize) refuse("bad array shape");
  if (static_cast<long long>(PyBytes_GET_SIZE(buffer.ptr())) != count * itemsize) {
    refuse("array data does not match its shape and dtype");
  }
  if (!PyUnicode_Check(order.ptr()) || (PyUnicode_CompareWithASCIIString(order.ptr(), "C") != 0 &&
                                        PyUnicode_CompareWithASCIIString(order.ptr(), "F") != 0)) {
    refuse("bad array order");
  }
  py::object flat = call_method(numpy(), ORBISK_NAME("frombuffer"), buffer, "dtype"_kw = dtype);
  py::object shaped = call_method(flat, ORBISK_NAME("reshape"), shape, "order"_kw = order);
  return call_method(shaped, ORBISK_NAME("copy"), "order"_kw = order);
}

const Signature kUnpickleBacked("__pyx_unpickle_NDArrayBacked", {"type", "checksum", "state"});
py::object w_unpickle_backed(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle arg[3];
  kUnpickleBacked.bind(args.ptr(), kwargs.ptr(), arg);
  py::handle cls = arg[0], state = arg[2];
  bool known = false;
  for (const Imported* t : {&pd_datetime_array, &pd_timedelta_array, &pd_period_array, &pd_categorical, &pd_string_array}) {
    known = known || cls.is((*t)());
  }
  if (!known) refuse("array of class " + named(cls));
  Load load = current_load();
  require_finished_items(load, state, "array part");
  py::object array = call(pd_unpickle_backed(), cls, arg[1], state);
  if (state.is_none()) {
    load.record(array, true);
  } else {
    check_finished(load, array);
    load.record(array, false);
  }
  return array;
}

const Signature kUnpickleBlock("_unpickle_block", {"values", "placement", "ndim"});
py::object w_unpickle_block(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle arg[3];
  kUnpickleBlock.bind(args.ptr(), kwargs.ptr(), arg);
  py::handle values = arg[0], placement = arg[1], ndim = arg[2];
  Load load = current_load();
  require_finished(load, values, "block values");
  require_finished(load, placement, "block placement");
  if (!is_exactly(values, np_ndarray()) && !is_instance(values, pd_ext_array())) refuse("block values of type " + type_name(values));
  if (!PyLong_Check(ndim.ptr()) || (ndim.cast<int>() != 1 && ndim.cast<int>() != 2)) refuse("bad block dimension");
  if (PySlice_Check(placement.ptr())) {
    for (const Name* part : {&ORBISK_NAME("start"), &ORBISK_NAME("stop"), &ORBISK_NAME("step")}) {
      py::object v = get(placement, *part);
      if (!v.is_none() && (!PyLong_Check(v.ptr()) || v.cast<long long>() < 0 || v.cast<long long>() > (1LL << 40))) {
        refuse("bad block placement");
      }
    }
  } else if (!is_exactly(placement, np_ndarray()) || kind_of_array(placement) != 'i' || ndim_of(placement) != 1) {
    refuse("bad block placement");
  }
  py::object block = call(pd_unpickle_block(), values, placement, ndim);
  load.record(block, false);
  return block;
}

const Signature kBlockManager("BlockManager", {"blocks", "axes", "verify_integrity=True"});
py::object w_block_manager(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle arg[3];
  kBlockManager.bind(args.ptr(), kwargs.ptr(), arg);
  Load load = current_load();
  check_layout(load, arg[0], arg[1], 2);
  py::object mgr = call(pd_block_manager(), arg[0], arg[1]);
  load.record(mgr, false);
  return mgr;
}

constexpr const char* kIndexClasses[] = {"Index", "RangeIndex", "DatetimeIndex", "TimedeltaIndex",
                                        "PeriodIndex", "MultiIndex", "IntervalIndex", "CategoricalIndex"};

bool allowed_index_class(py::handle cls) {
  for (const char* name : kIndexClasses) {
    if (cls.is(pandas().attr(name))) return true;
  }
  return false;
}

// _new_Index(cls, d) and its date-time and interval kin: a pandas index class and a
// mapping of finished parts.  A MultiIndex gets its codes checked against its levels.
const Signature kNewIndex("_new_Index", {"cls", "d"});
py::object new_index_with(py::handle real, const py::args& args, const py::kwargs& kwargs) {
  py::handle arg[2];
  kNewIndex.bind(args.ptr(), kwargs.ptr(), arg);
  py::handle cls = arg[0], d = arg[1];
  if (!allowed_index_class(cls)) refuse("index of class " + named(cls));
  if (!PyDict_CheckExact(d.ptr())) refuse("bad index state");
  Load load = current_load();
  for (auto entry : py::reinterpret_borrow<py::dict>(d)) {
    require_finished(load, entry.second, "index part");
    require_finished_items(load, entry.second, "index part");
  }
  py::object index = call(real, cls, d);
  if (is_instance(index, pd_multi_index())) call_method(index, ORBISK_NAME("_verify_integrity"));
  load.record(index, false);
  return index;
}
py::object w_new_index(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  return new_index_with(pd_new_index(), args, kwargs);
}
py::object w_new_datetime_index(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  return new_index_with(pd_new_datetime_index(), args, kwargs);
}
py::object w_new_timedelta_index(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  return new_index_with(pd_new_timedelta_index(), args, kwargs);
}
py::object w_new_interval_index(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  return new_index_with(pd_new_interval_index(), args, kwargs);
}

const Signature kPyBuffer("py_buffer", {"obj"});
py::object w_py_buffer(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle data;
  kPyBuffer.bind(args.ptr(), kwargs.ptr(), &data);
  if (!PyBytes_CheckExact(data.ptr())) refuse("Arrow buffer that is not a byte string");
  return call(pa_py_buffer(), data);
}

// Arrow's array constructors take the buffers, children and dictionary that the
// type's layout names, unchecked: fewer of them would be read past their list.
// The pickled state (type, length, nulls, offset, buffers, children, dictionary)
// is held to its type's layout at every level before Arrow sees it.
void check_array_layout(py::handle state, py::handle type_wanted, int depth) {
  PyObject* st = state.ptr();
  if (depth > 64 || !PyTuple_Check(st) || PyTuple_GET_SIZE(st) != 7) refuse("malformed Arrow array state");
  py::handle type = PyTuple_GET_ITEM(st, 0), buffers = PyTuple_GET_ITEM(st, 4);
  py::handle children = PyTuple_GET_ITEM(st, 5), dictionary = PyTuple_GET_ITEM(st, 6);
  if (!is_instance(type, pa_data_type())) refuse("Arrow array state without its type");
  if (type_wanted && !equals(type, type_wanted)) refuse("Arrow array whose type is not its parent's");
  if (!PyList_Check(buffers.ptr()) || py::len(buffers) != get(type, ORBISK_NAME("num_buffers")).cast<std::size_t>()) {
    refuse("Arrow array whose buffers are not its type's");
  }
  for (py::handle b : buffers) {
    if (!b.is_none() && !is_instance(b, pa_buffer())) refuse("Arrow array buffer that is no buffer");
  }
  const std::size_t fields = get(type, ORBISK_NAME("num_fields")).cast<std::size_t>();
  if (!PyList_Check(children.ptr()) || py::len(children) != fields) refuse("Arrow array whose children are not its type's");
  for (std::size_t i = 0; i < fields; ++i) {
    py::object field_type = get(call_method(type, ORBISK_NAME("field"), py::int_(i)), ORBISK_NAME("type"));
    check_array_layout(PyList_GET_ITEM(children.ptr(), static_cast<Py_ssize_t>(i)), field_type, depth + 1);
  }
  const bool keyed = is_instance(type, pa_dictionary_type());
  if (keyed == dictionary.is_none()) refuse("Arrow array whose dictionary is not its type's");
  if (keyed) check_array_layout(dictionary, get(type, ORBISK_NAME("value_type")), depth + 1);
}

// Arrow rebuilds an array from the pickled buffers as they stand; offsets that point
// past a buffer would be read later, out of bounds.  Each rebuilt array is checked
// whole before the reply may use it.
const Signature kRestoreArray("_restore_array", {"data"});
py::object w_restore_array(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle state;
  kRestoreArray.bind(args.ptr(), kwargs.ptr(), &state);
  check_array_layout(state, py::handle(), 0);
  py::object array = call(pa_restore_array(), state);
  return answer_failure(
      [&] {
        call_method(array, ORBISK_NAME("validate"), "full"_kw = true);
        return array;
      },
      [](const py::error_already_set& e) -> py::object {
        raise(unpickling_error(), "malformed Arrow array in a reply: " + text_of(e.value()));
      });
}

// ----- opcodes -----

py::object pop(py::list& stack) {
  py::object top = stack[py::len(stack) - 1];
  call_method(stack, ORBISK_NAME("pop"));
  return top;
}

void check_top_args(const Load& load, py::handle args) {
  if (!PyTuple_Check(args.ptr())) refuse("arguments are not a tuple");
  for (py::handle a : args) require_finished(load, a, "object");
}

void op_reduce(py::handle self) {
  Load load{self};
  py::list stack = load.stack();
  py::object args = pop(stack);
  py::object func = stack[py::len(stack) - 1];
  auto found = g_roles.find(func.ptr());
  if (found == g_roles.end() || (found->second != Role::kCall && found->second != Role::kMake)) {
    refuse("call of " + named(func));
  }
  check_top_args(load, args);
  py::object result = call_with(func, args, py::handle());
  stack[py::len(stack) - 1] = result;
}

// pandas' masked dtypes are finished as they come; everything else waits for its BUILD.
bool is_stateless_dtype(py::handle cls) {
  return PyObject_IsSubclass(cls.ptr(), pd_ext_dtype().ptr()) == 1 && !cls.is(pd_tz_dtype()) &&
         !cls.is(pd_categorical_dtype());
}

void op_newobj(py::handle self) {
  Load load{self};
  py::list stack = load.stack();
  py::object args = pop(stack);
  py::object cls = pop(stack);
  auto found = g_roles.find(cls.ptr());
  if (found == g_roles.end() || found->second != Role::kNew) refuse("new object of " + named(cls));
  check_top_args(load, args);
  py::object with_class = steal(PySequence_Concat(py::make_tuple(cls).ptr(), args.ptr()));
  py::object obj = call_with(get(cls, ORBISK_NAME("__new__")), with_class, py::handle());
  if (!is_exactly(obj, cls)) refuse("new object of another class");
  load.record(obj, !is_stateless_dtype(cls));
  stack.append(obj);
}

// A dtype's state exactly as NumPy writes it: NumPy's reader takes the parts it
// expects without looking at what they are (an integer where the sub-array's pair
// should be, a date-time dtype without its unit, crash it).
// (version, byte order, sub-array (base, shape) or None, names or None, fields or
// None, item size, alignment, flags[, metadata: a date-time's (dict, unit) pair])
void check_dtype_state(const Load& load, py::handle dtype, py::handle state) {
  PyObject* st = state.ptr();
  if (!PyTuple_Check(st) || (PyTuple_GET_SIZE(st) != 8 && PyTuple_GET_SIZE(st) != 9)) refuse("bad dtype state");
  auto part = [&](Py_ssize_t i) { return py::handle(PyTuple_GET_ITEM(st, i)); };
  for (Py_ssize_t i : {0, 5, 6, 7}) {
    if (!PyLong_CheckExact(part(i).ptr())) refuse("bad dtype state");
  }
  if (!PyUnicode_Check(part(1).ptr())) refuse("bad dtype state");
  py::handle sub = part(2), names = part(3), fields = part(4);
  if (!sub.is_none()) {
    if (!PyTuple_Check(sub.ptr()) || PyTuple_GET_SIZE(sub.ptr()) != 2 ||
        !is_instance(PyTuple_GET_ITEM(sub.ptr(), 0), np_dtype()) || !PyTuple_Check(PyTuple_GET_ITEM(sub.ptr(), 1))) {
      refuse("bad dtype sub-array");
    }
    require_finished(load, PyTuple_GET_ITEM(sub.ptr(), 0), "dtype");
    for (py::handle n : py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(sub.ptr(), 1))) {
      if (!PyLong_CheckExact(n.ptr())) refuse("bad dtype sub-array");
    }
  }
  if (names.is_none() != fields.is_none()) refuse("bad dtype fields");
  if (!names.is_none()) {
    if (!PyTuple_Check(names.ptr()) || !PyDict_Check(fields.ptr())) refuse("bad dtype fields");
    for (py::handle n : names) {
      if (!PyUnicode_Check(n.ptr())) refuse("bad dtype fields");
    }
    for (auto entry : py::reinterpret_borrow<py::dict>(fields)) {
      PyObject* f = entry.second.ptr();
      if (!PyTuple_Check(f) || PyTuple_GET_SIZE(f) < 2 || PyTuple_GET_SIZE(f) > 3 ||
          !is_instance(PyTuple_GET_ITEM(f, 0), np_dtype()) || !PyLong_CheckExact(PyTuple_GET_ITEM(f, 1))) {
        refuse("bad dtype fields");
      }
      require_finished(load, PyTuple_GET_ITEM(f, 0), "dtype");
    }
  }
  const std::string kind = get(dtype, ORBISK_NAME("kind")).cast<std::string>();
  if (kind == "M" || kind == "m") {
    py::handle meta = PyTuple_GET_SIZE(st) == 9 ? part(8) : py::handle();
    if (!meta || !PyTuple_Check(meta.ptr()) || PyTuple_GET_SIZE(meta.ptr()) != 2) {
      refuse("date-time dtype state without its unit");
    }
  }
}

// BUILD only ever fills an object that this reply created and that has not been
// filled yet; classes, functions and shared objects of the process are out of reach.
void op_build(py::handle self) {
  Load load{self};
  py::list stack = load.stack();
  py::object state = pop(stack);
  py::object target = stack[py::len(stack) - 1];
  bool is_dtype = is_instance(target, np_dtype());
  // A masked dtype that the sender had used pickles its derived-value cache with it;
  // the cache is recomputed on demand, so it is dropped rather than trusted.
  if (load.was_made(target) && !load.is_pending(target) && is_stateless_dtype(py::type::handle_of(target)) &&
      PyDict_CheckExact(state.ptr()) && py::len(state) == 1 && state.contains("_cache") &&
      PyDict_CheckExact(py::dict(state)["_cache"].ptr())) {
    return;
  }
  // Pending means: made by this reply and not filled yet.  Each object is filled once.
  if (!load.was_made(target) || !load.is_pending(target)) {
    refuse("BUILD of " + type_name(target) + " that the reply did not create");
  }
  if (is_exactly(target, np_ndarray())) {
    require_finished_items(load, state, "array part");
    build_array(target, state);
    load.built(target);
    return;
  }
  require_finished_items(load, state, "object");
  if (is_exactly(target, pd_frame()) || is_exactly(target, pd_series())) {
    if (!PyDict_CheckExact(state.ptr())) refuse("bad frame state");
    py::object mgr = py::none();
    for (const Name* key : {&ORBISK_NAME("_mgr"), &ORBISK_NAME("_data")}) {
      PyObject* found = PyDict_GetItemWithError(state.ptr(), key->ptr());
      if (!found && PyErr_Occurred()) throw py::error_already_set();
      if (found) {
        mgr = py::reinterpret_borrow<py::object>(found);
        break;
      }
    }
    py::handle want = is_exactly(target, pd_frame()) ? pd_block_manager() : pd_single_manager();
    if (!is_exactly(mgr, want) || !load.was_made(mgr) || load.is_pending(mgr)) refuse("frame without a checked layout");
  } else if (is_exactly(target, pd_single_manager())) {
    // (axes, values, items, {"0.14.1": {"axes": [...], "blocks": [{"values", "mgr_locs"}]}})
    if (!PyTuple_Check(state.ptr()) || py::len(state) < 4 || !PyDict_Check(PyTuple_GET_ITEM(state.ptr(), 3))) {
      refuse("bad series state");
    }
    py::object extra = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(state.ptr(), 3));
    if (!contains(extra, ORBISK_NAME("0.14.1"))) refuse("bad series state");
    py::object inner = item(extra, ORBISK_NAME("0.14.1"));
    if (!PyDict_Check(inner.ptr()) || !contains(inner, ORBISK_NAME("axes")) || !contains(inner, ORBISK_NAME("blocks"))) {
      refuse("bad series state");
    }
    py::object axes = item(inner, ORBISK_NAME("axes")), blocks = item(inner, ORBISK_NAME("blocks"));
    if (!PyList_Check(axes.ptr()) || py::len(axes) != 1 || !PyList_Check(blocks.ptr()) || py::len(blocks) != 1) {
      refuse("bad series state");
    }
    py::object index = item(axes, py::int_(0));
    require_finished(load, index, "index");
    if (!is_instance(index, pd_index())) refuse("series index of type " + type_name(index));
    py::object block = item(blocks, py::int_(0));
    if (!PyDict_Check(block.ptr()) || !contains(block, ORBISK_NAME("values"))) refuse("bad series state");
    check_values(load, item(block, ORBISK_NAME("values")), py::len(index), 1, 1);
  } else if (!is_dtype) {
    bool known = false;
    for (const Imported* t : {&pd_datetime_array, &pd_timedelta_array, &pd_period_array, &pd_categorical, &pd_string_array,
                              &pd_integer_array, &pd_floating_array, &pd_boolean_array, &pd_arrow_string_array,
                              &pd_tz_dtype, &pd_categorical_dtype}) {
      known = known || is_exactly(target, (*t)());
    }
    if (!known) refuse("BUILD of " + type_name(target));
  }
  if (is_dtype) check_dtype_state(load, target, state);
  stack.append(state);
  call(get(py_unpickler(), ORBISK_NAME("load_build")), self);
  if (is_dtype) {
    check_dtype(target);
  } else {
    check_finished(load, target);
  }
  load.built(target);
}

void op_refused(py::handle) { refuse("opcode not used by data replies"); }

void op_bytearray8(py::handle self) {
  // A bytearray in a reply becomes an immutable byte string, read without
  // allocating the length it claims first.
  py::bytes head = call_method(self, ORBISK_NAME("read"), py::int_(8));
  if (py::len(head) != 8) refuse("truncated reply");
  unsigned long long n = 0;
  std::string h = head;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(h[i]);
  py::bytes data = call_method(self, ORBISK_NAME("read"), py::int_(n));
  if (static_cast<unsigned long long>(py::len(data)) != n) refuse("truncated reply");
  call_method(self, ORBISK_NAME("append"), data);
}

void op_stop(py::handle self) {
  if (py::len(Load{self}.pending()) != 0) refuse("object left unfinished");
  call(get(py_unpickler(), ORBISK_NAME("load_stop")), self);
}

// An entry of an unpickler's opcode table: called with the unpickler.
using Op = void (*)(py::handle self);
const Signature kOpcodeEntry("load", {"self"});
template <Op F>
py::object op_entry(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle self;
  kOpcodeEntry.bind(args.ptr(), kwargs.ptr(), &self);
  F(self);
  return py::none();
}

// ----- globals -----

[[noreturn]] void refuse_global(const std::string& mod, const std::string& name) {
  raise(unpickling_error(), "refused to load " + mod + "." + name + " from a reply: not a data type");
}

// The module and global names of find_class(module, name), as text.
const Signature kFindClass("find_class", {"module", "name"});
std::pair<std::string, std::string> global_names(FastArgs a) {
  py::handle arg[2];
  kFindClass.bind(a, arg);
  for (int i = 0; i < 2; ++i) {
    if (!PyUnicode_Check(arg[i].ptr())) raise(PyExc_TypeError, "find_class() takes text names");
  }
  std::string mod = py::str(arg[0]), name = py::str(arg[1]);
  // Protocols 0-2 name the built-ins module by its old name.
  if (mod == "__builtin__") mod = "builtins";
  return {mod, name};
}

// The entry of `table` (a dict) for `key`, or null.
py::object entry_of(py::handle table, const std::string& key) {
  PyObject* found = PyDict_GetItemWithError(table.ptr(), py::str(key).ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(found);
}

py::object find_class(py::handle, FastArgs a) {
  auto [mod, nm] = global_names(a);
  std::string key = mod + " " + nm;
  if (py::object wrapped = entry_of(g_wrapped(), key)) return wrapped;
  Role role;
  if (py::object allowed = entry_of(g_allowed(), key)) {
    role = static_cast<Role>(allowed.cast<int>());
  } else if (mod == "pandas._libs.tslibs.offsets") {
    role = Role::kCall;  // frequencies of date-time indexes: Day, Minute, ...
  } else {
    refuse_global(mod, nm);
  }
  py::module_ owner = py::module_::import(mod.c_str());  // tie: by a caller's name
  py::object found = owner.attr(nm.c_str());
  if (mod == "pandas._libs.tslibs.offsets") {
    py::object base = get(owner, ORBISK_NAME("BaseOffset"));
    if (!PyType_Check(found.ptr()) || PyObject_IsSubclass(found.ptr(), base.ptr()) != 1) refuse_global(mod, nm);
  }
  auto it = g_roles.find(found.ptr());
  if (it == g_roles.end()) {
    give_role(found, role);
  } else if (it->second != role) {
    refuse(mod + "." + nm + " named in two roles");
  }
  return found;
}

const Kept g_reply_class;

// The allow-list: what each role admits, under the module paths of NumPy 1 and 2
// and of pandas 2 and 3.
void build_allow_list() {
  auto allow = [](const std::string& mod, const char* name, Role role) {
    put(g_allowed(), py::str(mod + " " + name), py::int_(static_cast<int>(role)));
  };
  auto wrap = [](const std::string& mod, const char* name, FunctionImpl impl, const Signature& sig, Role role) {
    py::object fn = make_function(impl, py::tuple(), name, kModule, nullptr, &sig);
    give_role(fn, role);
    put(g_wrapped(), py::str(mod + " " + name), fn);
  };
  allow("numpy", "ndarray", Role::kValue);
  allow("pandas._libs.missing", "NA", Role::kValue);
  allow("pandas", "NA", Role::kValue);
  allow("zoneinfo", "ZoneInfo", Role::kValue);
  const std::pair<const char*, const char*> index_modules[] = {
      {"Index", "base"}, {"RangeIndex", "range"}, {"DatetimeIndex", "datetimes"}, {"TimedeltaIndex", "timedeltas"},
      {"PeriodIndex", "period"}, {"MultiIndex", "multi"}, {"IntervalIndex", "interval"}, {"CategoricalIndex", "category"}};
  for (auto& [name, sub] : index_modules) {
    allow("pandas", name, Role::kValue);
    allow(std::string("pandas.core.indexes.") + sub, name, Role::kValue);
  }
  const std::pair<const char*, const char*> backed[] = {
      {"DatetimeArray", "datetimes"}, {"TimedeltaArray", "timedeltas"}, {"PeriodArray", "period"},
      {"StringArray", "string_"}, {"Categorical", "categorical"}};
  for (auto& [name, sub] : backed) {
    allow(std::string("pandas.core.arrays.") + sub, name, Role::kValue);
    allow(std::string(name) == "Categorical" ? "pandas" : "pandas.arrays", name, Role::kValue);
  }
  allow("pandas", "DataFrame", Role::kNew);
  allow("pandas.core.frame", "DataFrame", Role::kNew);
  allow("pandas", "Series", Role::kNew);
  allow("pandas.core.series", "Series", Role::kNew);
  allow("pandas.core.internals.managers", "SingleBlockManager", Role::kNew);
  const std::pair<const char*, const char*> masked[] = {
      {"IntegerArray", "integer"}, {"FloatingArray", "floating"}, {"BooleanArray", "boolean"}, {"ArrowStringArray", "string_arrow"}};
  for (auto& [name, sub] : masked) {
    allow("pandas.arrays", name, Role::kNew);
    allow(std::string("pandas.core.arrays.") + sub, name, Role::kNew);
  }
  for (const char* name : {"DatetimeTZDtype", "CategoricalDtype"}) {
    allow("pandas", name, Role::kNew);
    allow("pandas.core.dtypes.dtypes", name, Role::kNew);
  }
  for (const char* name : {"Int8Dtype", "Int16Dtype", "Int32Dtype", "Int64Dtype", "UInt8Dtype", "UInt16Dtype",
                           "UInt32Dtype", "UInt64Dtype"}) {
    allow("pandas", name, Role::kNew);
    allow("pandas.core.arrays.integer", name, Role::kNew);
  }
  for (const char* name : {"Float32Dtype", "Float64Dtype"}) {
    allow("pandas", name, Role::kNew);
    allow("pandas.core.arrays.floating", name, Role::kNew);
  }
  allow("pandas", "BooleanDtype", Role::kNew);
  allow("pandas.core.arrays.boolean", "BooleanDtype", Role::kNew);

  for (const char* name : {"set", "frozenset", "complex", "slice"}) allow("builtins", name, Role::kCall);
  allow("datetime", "timedelta", Role::kCall);
  allow("datetime", "timezone", Role::kCall);
  allow("pytz", "_p", Role::kCall);
  allow("pandas._libs.tslibs.timestamps", "_unpickle_timestamp", Role::kCall);
  allow("pandas._libs.tslibs.timedeltas", "_timedelta_unpickle", Role::kCall);
  allow("pandas._libs.tslibs.nattype", "_nat_unpickle", Role::kCall);
  allow("pandas._libs.tslibs.nattype", "__nat_unpickle", Role::kCall);
  allow("pandas", "Period", Role::kCall);
  allow("pandas._libs.tslibs.period", "Period", Role::kCall);
  allow("pandas", "Interval", Role::kCall);
  allow("pandas._libs.interval", "Interval", Role::kCall);
  allow("pandas", "StringDtype", Role::kCall);
  allow("pandas.core.arrays.string_", "StringDtype", Role::kCall);
  allow("pandas", "PeriodDtype", Role::kCall);
  allow("pandas.core.dtypes.dtypes", "PeriodDtype", Role::kCall);
  allow("pyarrow.lib", "type_for_alias", Role::kCall);

  wrap("_codecs", "encode", &w_encode, kCodecsEncode, Role::kCall);
  wrap("builtins", "bytes", &w_bytes, kBytes, Role::kCall);
  wrap("builtins", "bytearray", &w_bytes, kBytes, Role::kCall);
  wrap("builtins", "getattr", &w_getattr, kGetattr, Role::kCall);
  py::object zone = make_function(&w_zone_unpickle, py::tuple(), "_unpickle", kModule, nullptr, &kZoneUnpickle);
  give_role(zone, Role::kCall);
  g_zone_unpickle.keep(zone);
  for (const char* np : {"numpy._core", "numpy.core"}) {
    wrap(std::string(np) + ".multiarray", "_reconstruct", &w_reconstruct, kReconstruct, Role::kMake);
    wrap(std::string(np) + ".multiarray", "scalar", &w_scalar, kScalar, Role::kCall);
    wrap(std::string(np) + ".numeric", "_frombuffer", &w_frombuffer, kFrombuffer, Role::kCall);
  }
  wrap("numpy", "dtype", &w_dtype, kDtype, Role::kMake);
  wrap("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked", &w_unpickle_backed, kUnpickleBacked, Role::kMake);
  wrap("pandas._libs.internals", "_unpickle_block", &w_unpickle_block, kUnpickleBlock, Role::kMake);
  wrap("pandas.core.internals.managers", "BlockManager", &w_block_manager, kBlockManager, Role::kMake);
  wrap("pandas.core.indexes.base", "_new_Index", &w_new_index, kNewIndex, Role::kMake);
  wrap("pandas.core.indexes.datetimes", "_new_DatetimeIndex", &w_new_datetime_index, kNewIndex, Role::kMake);
  wrap("pandas.core.indexes.timedeltas", "_new_TimedeltaIndex", &w_new_timedelta_index, kNewIndex, Role::kMake);
  wrap("pandas.core.indexes.interval", "_new_IntervalIndex", &w_new_interval_index, kNewIndex, Role::kMake);
  wrap("pyarrow.lib", "py_buffer", &w_py_buffer, kPyBuffer, Role::kCall);
  wrap("pyarrow.lib", "_restore_array", &w_restore_array, kRestoreArray, Role::kCall);
}

// A copy of pickle's own opcode table (which stays as it is).
py::dict copied_dispatch() { return call_method(get(py_unpickler(), ORBISK_NAME("dispatch")), ORBISK_NAME("copy")); }

void set_opcode(py::dict& dispatch, const char* opcode, FunctionImpl impl) {
  py::bytes code = get(pickle_mod(), py::str(opcode));
  py::int_ key(static_cast<unsigned char>(code.cast<std::string>()[0]));
  dispatch[key] = make_function(impl, py::tuple(), opcode, kModule, nullptr, &kOpcodeEntry);
}

// The reply unpickler: pickle's own opcode loop with the opcodes that call, create
// or fill objects replaced by the checked ones above.
py::object make_reply_class(py::module_& m) {
  py::dict dispatch = copied_dispatch();
  set_opcode(dispatch, "REDUCE", &op_entry<op_reduce>);
  set_opcode(dispatch, "NEWOBJ", &op_entry<op_newobj>);
  set_opcode(dispatch, "BUILD", &op_entry<op_build>);
  set_opcode(dispatch, "STOP", &op_entry<op_stop>);
  set_opcode(dispatch, "BYTEARRAY8", &op_entry<op_bytearray8>);
  for (const char* op : {"NEWOBJ_EX", "INST", "OBJ", "EXT1", "EXT2", "EXT4", "PERSID", "BINPERSID", "NEXT_BUFFER",
                         "READONLY_BUFFER"}) {
    set_opcode(dispatch, op, &op_entry<op_refused>);
  }
  return ClassBuilder(m, "_ReplyUnpickler", nullptr, py::make_tuple(py_unpickler()))
      .unlisted()
      .attr("dispatch", dispatch)
      .method<find_class>(kFindClass)
      .finish();
}

// pickle's opcode loop, run here for the opcodes that plain data is made of (text,
// numbers, byte strings, containers, the memo) and handing every other opcode to
// the unpickler's table, whose entries read through the same cursor.  The data
// is one byte string in memory; every length is checked against what is left.
// The bytes it reads are held beside it (see fast_load).
struct Cursor {
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;

  const char* take(std::size_t n) {
    if (n > size - pos) raise(unpickling_error(), "pickle data was truncated");
    const char* at = data + pos;
    pos += n;
    return at;
  }
  unsigned char byte() { return static_cast<unsigned char>(*take(1)); }
  std::uint64_t little(std::size_t n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(take(n));
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
  }
};

[[noreturn]] void truncated_stack() { raise(unpickling_error(), "unpickling stack underflow"); }

// The reading functions a loader's table entries call, over the cursor in the
// state (the cursor's capsule, the bytes it reads).
Cursor& cursor_of(const py::tuple& st) {
  auto* cur = static_cast<Cursor*>(PyCapsule_GetPointer(st[0].ptr(), nullptr));
  if (!cur) throw py::error_already_set();
  return *cur;
}

const Signature kCursorRead("read", {"n=-1"});
py::object cursor_read(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  py::handle n;
  kCursorRead.bind(args.ptr(), kwargs.ptr(), &n);
  Cursor& cur = cursor_of(st);
  Py_ssize_t left = static_cast<Py_ssize_t>(cur.size - cur.pos);
  Py_ssize_t want = n.is_none() ? left : n.cast<Py_ssize_t>();
  if (want < 0) want = left;
  std::size_t got = std::min(static_cast<std::size_t>(want), cur.size - cur.pos);
  return py::bytes(cur.take(got), got);
}

const Signature kCursorReadline("readline", {});
py::object cursor_readline(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  kCursorReadline.bind(args.ptr(), kwargs.ptr(), nullptr);
  Cursor& cur = cursor_of(st);
  const char* start = cur.data + cur.pos;
  const void* nl = std::memchr(start, '\n', cur.size - cur.pos);
  std::size_t n = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : cur.size - cur.pos;
  return py::bytes(cur.take(n), n);
}

const Signature kCursorReadinto("readinto", {"buf"});
py::object cursor_readinto(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  py::handle buf;
  kCursorReadinto.bind(args.ptr(), kwargs.ptr(), &buf);
  Cursor& cur = cursor_of(st);
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(buf).request(true);
  std::size_t n = std::min(static_cast<std::size_t>(info.size * info.itemsize), cur.size - cur.pos);
  std::memcpy(info.ptr, cur.take(n), n);
  return py::int_(n);
}

// What the objects a reply makes take at least (CPython, 64-bit): each one
// loaded costs its slot, containers and numbers their own size.  A pickle of
// one-byte opcodes (an empty dict, a MARK, a MEMOIZE) makes objects dozens of
// times its size; the reply is held to `budget` bytes of them.
namespace cost {
constexpr std::uint64_t kSlot = 8, kList = 56, kDict = 64, kDictEntry = 24, kSetEntry = 16, kTuple = 40, kInt = 28,
                        kFloat = 24, kText = 49, kBytes = 33, kMemoEntry = 56, kOther = 64;
}

py::object fast_load(py::handle self, py::bytes data, std::uint64_t budget) {
  std::uint64_t spent = 0;
  auto spend = [&](std::uint64_t n) {
    spent += n;
    if (spent > budget) throw_api(py::str("the reply decodes beyond max_inflated_bytes ({})").format(budget));
  };
  char* buffer = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) < 0) throw py::error_already_set();
  py::capsule holder(new Cursor{buffer, static_cast<std::size_t>(length), 0},
                     [](void* p) { delete static_cast<Cursor*>(p); });
  Cursor* cur = holder.get_pointer<Cursor>();
  // What the table's entries read through; they hold the bytes as long as they live.
  py::tuple reading = py::make_tuple(holder, data);
  set(self, ORBISK_NAME("read"), make_function(&cursor_read, reading, "read", kModule, nullptr, &kCursorRead));
  set(self, ORBISK_NAME("readline"),
      make_function(&cursor_readline, reading, "readline", kModule, nullptr, &kCursorReadline));
  set(self, ORBISK_NAME("readinto"),
      make_function(&cursor_readinto, reading, "readinto", kModule, nullptr, &kCursorReadinto));
  py::list metastack;
  py::list stack;
  py::dict memo = get(self, ORBISK_NAME("memo"));
  py::dict dispatch = get(self, ORBISK_NAME("dispatch"));
  set(self, ORBISK_NAME("metastack"), metastack);
  auto use_stack = [&](py::list fresh) {
    stack = fresh;
    set(self, ORBISK_NAME("stack"), stack);
    set(self, ORBISK_NAME("append"), get(stack, ORBISK_NAME("append")));
  };
  use_stack(py::list());
  set(self, ORBISK_NAME("proto"), py::int_(0));
  auto push_object = [&](const py::object& obj) {
    spend(cost::kSlot);
    if (PyList_Append(stack.ptr(), obj.ptr()) < 0) throw py::error_already_set();
  };
  auto push = [&](PyObject* made) { push_object(steal(made)); };  // a new reference, or null with the error set
  auto top = [&]() -> PyObject* {
    Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    if (n == 0) truncated_stack();
    return PyList_GET_ITEM(stack.ptr(), n - 1);
  };
  auto pop = [&]() -> py::object {
    Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    if (n == 0) truncated_stack();
    py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(stack.ptr(), n - 1));
    if (PyList_SetSlice(stack.ptr(), n - 1, n, nullptr) < 0) throw py::error_already_set();
    return item;
  };
  auto pop_mark = [&]() -> py::list {
    py::list items = stack;
    Py_ssize_t n = PyList_GET_SIZE(metastack.ptr());
    if (n == 0) raise(unpickling_error(), "could not find MARK");
    py::list outer = py::reinterpret_borrow<py::list>(PyList_GET_ITEM(metastack.ptr(), n - 1));
    if (PyList_SetSlice(metastack.ptr(), n - 1, n, nullptr) < 0) throw py::error_already_set();
    use_stack(outer);
    return items;
  };
  auto memo_get = [&](std::uint64_t key) {
    py::int_ k(key);
    PyObject* v = PyDict_GetItemWithError(memo.ptr(), k.ptr());
    if (v == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      raise(unpickling_error(), "Memo value not found at index " + std::to_string(key));
    }
    push_object(py::reinterpret_borrow<py::object>(v));
  };
  auto memo_put = [&](std::uint64_t key) {
    spend(cost::kMemoEntry);
    py::int_ k(key);
    if (PyDict_SetItem(memo.ptr(), k.ptr(), top()) < 0) throw py::error_already_set();
  };
  auto list_target = [&]() -> PyObject* {
    PyObject* target = top();
    if (!PyList_CheckExact(target)) refuse("APPEND to a " + std::string(Py_TYPE(target)->tp_name));
    return target;
  };
  auto dict_target = [&]() -> PyObject* {
    PyObject* target = top();
    if (!PyDict_CheckExact(target)) refuse("SETITEM on a " + std::string(Py_TYPE(target)->tp_name));
    return target;
  };
  auto text = [&](std::size_t n) {
    const char* at = cur->take(n);
    spend(cost::kText + n);
    push(PyUnicode_DecodeUTF8(at, static_cast<Py_ssize_t>(n), "surrogatepass"));
  };
  auto raw_bytes = [&](std::size_t n) {
    const char* at = cur->take(n);
    spend(cost::kBytes + n);
    push(PyBytes_FromStringAndSize(at, static_cast<Py_ssize_t>(n)));
  };
  auto tuple_of = [&](Py_ssize_t n) {
    Py_ssize_t have = PyList_GET_SIZE(stack.ptr());
    if (have < n) truncated_stack();
    spend(cost::kTuple + cost::kSlot * std::uint64_t(n));
    py::object items = steal(PyList_GetSlice(stack.ptr(), have - n, have));
    py::object tuple = steal(PyList_AsTuple(items.ptr()));
    if (PyList_SetSlice(stack.ptr(), have - n, have, nullptr) < 0) throw py::error_already_set();
    push_object(tuple);
  };

  for (;;) {
    if (cur->pos >= cur->size) {
      PyErr_SetNone(PyExc_EOFError);
      throw py::error_already_set();
    }
    unsigned char op = cur->byte();
    switch (op) {
      case 0x80: {  // PROTO
        unsigned char proto = cur->byte();
        if (proto > 5) raise(PyExc_ValueError, "unsupported pickle protocol: " + std::to_string(proto));
        set(self, ORBISK_NAME("proto"), py::int_(static_cast<int>(proto)));
        break;
      }
      case 0x95: cur->take(8); break;  // FRAME: the whole pickle is in memory already
      case '.': {                      // STOP
        if (py::len(Load{self}.pending()) != 0) refuse("object left unfinished");
        return pop();
      }
      case '(': {  // MARK
        spend(cost::kList);
        metastack.append(stack);
        use_stack(py::list());
        break;
      }
      case ']': spend(cost::kList); push(PyList_New(0)); break;
      case '}': spend(cost::kDict); push(PyDict_New()); break;
      case ')': push(PyTuple_New(0)); break;
      case 'N': push_object(py::none()); break;
      case 0x88: push_object(py::bool_(true)); break;
      case 0x89: push_object(py::bool_(false)); break;
      case 'J': spend(cost::kInt); push(PyLong_FromLong(static_cast<std::int32_t>(static_cast<std::uint32_t>(cur->little(4))))); break;
      case 'K': push(PyLong_FromLong(cur->byte())); break;
      case 'M': spend(cost::kInt); push(PyLong_FromLong(static_cast<long>(cur->little(2)))); break;
      case 'G': {  // BINFLOAT: an IEEE 754 double, big-endian
        const unsigned char* p = reinterpret_cast<const unsigned char*>(cur->take(8));
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
        double v;
        std::memcpy(&v, &bits, sizeof v);
        spend(cost::kFloat);
        push(PyFloat_FromDouble(v));
        break;
      }
      case 0x8c: text(cur->byte()); break;                                         // SHORT_BINUNICODE
      case 'X': text(static_cast<std::size_t>(cur->little(4))); break;              // BINUNICODE
      case 0x8d: text(static_cast<std::size_t>(cur->little(8))); break;             // BINUNICODE8
      case 'C': raw_bytes(cur->byte()); break;                                      // SHORT_BINBYTES
      case 'B': raw_bytes(static_cast<std::size_t>(cur->little(4))); break;         // BINBYTES
      case 0x8e: raw_bytes(static_cast<std::size_t>(cur->little(8))); break;        // BINBYTES8
      case 0x94: memo_put(static_cast<std::uint64_t>(PyDict_GET_SIZE(memo.ptr()))); break;  // MEMOIZE
      case 'q': memo_put(cur->byte()); break;                                       // BINPUT
      case 'r': memo_put(cur->little(4)); break;                                    // LONG_BINPUT
      case 'h': memo_get(cur->byte()); break;                                       // BINGET
      case 'j': memo_get(cur->little(4)); break;                                    // LONG_BINGET
      case 'a': {  // APPEND
        py::object value = pop();
        if (PyList_Append(list_target(), value.ptr()) < 0) throw py::error_already_set();
        break;
      }
      case 'e': {  // APPENDS
        py::list items = pop_mark();
        PyObject* target = list_target();
        Py_ssize_t n = PyList_GET_SIZE(target);
        if (PyList_SetSlice(target, n, n, items.ptr()) < 0) throw py::error_already_set();
        break;
      }
      case 's': {  // SETITEM
        spend(cost::kDictEntry);
        py::object value = pop();
        py::object key = pop();
        if (PyDict_SetItem(dict_target(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        break;
      }
      case 'u': {  // SETITEMS
        py::list items = pop_mark();
        PyObject* target = dict_target();
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        if (n % 2 != 0) refuse("odd number of items for SETITEMS");
        spend(cost::kDictEntry * std::uint64_t(n / 2));
        for (Py_ssize_t i = 0; i < n; i += 2) {
          if (PyDict_SetItem(target, PyList_GET_ITEM(items.ptr(), i), PyList_GET_ITEM(items.ptr(), i + 1)) < 0) {
            throw py::error_already_set();
          }
        }
        break;
      }
      case 't': {  // TUPLE
        py::list items = pop_mark();
        spend(cost::kTuple + cost::kSlot * std::uint64_t(PyList_GET_SIZE(items.ptr())));
        push(PyList_AsTuple(items.ptr()));
        break;
      }
      case 0x85: tuple_of(1); break;
      case 0x86: tuple_of(2); break;
      case 0x87: tuple_of(3); break;
      case 'l': {  // LIST
        py::list items = pop_mark();
        push(items.release().ptr());
        break;
      }
      case 'd': {  // DICT
        py::list items = pop_mark();
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        if (n % 2 != 0) refuse("odd number of items for DICT");
        spend(cost::kDict + cost::kDictEntry * std::uint64_t(n / 2));
        PyObject* d = PyDict_New();
        if (d == nullptr) throw py::error_already_set();
        push(d);
        for (Py_ssize_t i = 0; i < n; i += 2) {
          if (PyDict_SetItem(d, PyList_GET_ITEM(items.ptr(), i), PyList_GET_ITEM(items.ptr(), i + 1)) < 0) {
            throw py::error_already_set();
          }
        }
        break;
      }
      case 0x90: {  // ADDITEMS: to a set of this reply only, never a call of some `add`
        py::list items = pop_mark();
        PyObject* target = top();
        if (!PySet_CheckExact(target)) refuse("ADDITEMS to a " + std::string(Py_TYPE(target)->tp_name));
        spend(cost::kSetEntry * std::uint64_t(PyList_GET_SIZE(items.ptr())));
        for (py::handle item : items) {
          if (PySet_Add(target, item.ptr()) < 0) throw py::error_already_set();
        }
        break;
      }
      case '0':  // POP
        if (PyList_GET_SIZE(stack.ptr()) > 0) {
          pop();
        } else {
          pop_mark();
        }
        break;
      case '1': pop_mark(); break;                  // POP_MARK
      case '2': push_object(py::reinterpret_borrow<py::object>(top())); break;  // DUP
      case 'R': op_reduce(self); break;
      case 'b': op_build(self); break;
      case 0x81: op_newobj(self); break;
      default: {
        // Everything else through the table (refused opcodes included), which
        // reads through the cursor and may replace the stack.
        PyObject* entry = PyDict_GetItemWithError(dispatch.ptr(), py::int_(op).ptr());
        if (entry == nullptr) {
          if (PyErr_Occurred()) throw py::error_already_set();
          raise(unpickling_error(), "invalid load key, '\\x" + [&] {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", op);
            return std::string(hex);
          }() + "'.");
        }
        spend(cost::kOther);
        call(py::handle(entry), self);
        stack = get(self, ORBISK_NAME("stack"));
        metastack = get(self, ORBISK_NAME("metastack"));
        break;
      }
    }
  }
}

// pickle's opcode loop reports damaged data with whatever error it meets (ValueError,
// EOFError, IndexError, ...); a reply's caller gets the unpickling error.
template <typename Fn>
py::object as_unpickling_error(Fn&& fn) {
  return answer_failure(
      std::forward<Fn>(fn),
      [](const py::error_already_set& e) { return !e.matches(unpickling_error()) && !e.matches(api_exception()); },
      [](const py::error_already_set& e) -> py::object {
        raise(unpickling_error(),
              std::string("malformed reply: ") + Py_TYPE(e.value().ptr())->tp_name + ": " + text_of(e.value()));
      });
}

py::object load_reply(py::handle data, std::uint64_t budget) {
  py::object loader = call(g_reply_class(), call(get(io_mod(), ORBISK_NAME("BytesIO")), py::bytes("")));
  set(loader, ORBISK_NAME("_made"), py::dict());
  set(loader, ORBISK_NAME("_pending"), py::set());
  PyObject* outer = t_loader;
  t_loader = loader.ptr();
  try {
    py::object result = fast_load(loader, py::reinterpret_borrow<py::bytes>(data), budget);
    t_loader = outer;
    set(loader, ORBISK_NAME("_made"), py::none());
    return result;
  } catch (...) {
    t_loader = outer;
    set(loader, ORBISK_NAME("_made"), py::none());
    throw;
  }
}

// The outer layer is one byte string; protocols 0-2 spell it through _codecs.encode
// and bytes, given here as their checked stand-ins.  Nothing else resolves.
const Kept g_payload_class;

py::object payload_find_class(py::handle, FastArgs a) {
  auto [mod, nm] = global_names(a);
  if ((mod == "_codecs" && nm == "encode") || (mod == "builtins" && nm == "bytes")) {
    return entry_of(g_wrapped(), mod + " " + nm);
  }
  refuse_global(mod, nm);
}

// pickle's own opcode loop: it reads a byte string's claimed length from the
// data rather than allocating it first.
// A byte string takes a few steps at any protocol (PROTO, FRAME, the bytes or
// the text and a call of _codecs.encode, memo entries, STOP); the outer layer
// is refused past a few hundred, so that one-byte opcodes that each make an
// object (a dict, a MARK's list, a memo entry) cannot make millions.
constexpr long kMaxPayloadSteps = 256;

// An opcode of the outer layer, counted.  state: (pickle's own entry,)
py::object counted_step(const py::tuple& st, const py::args& args, const py::kwargs& kwargs) {
  if (args.size() < 1) raise(PyExc_TypeError, "an opcode entry takes the unpickler");
  py::handle self = args[0];
  py::object done = get_optional(self, ORBISK_NAME("_steps"));
  long steps = done ? done.cast<long>() + 1 : 1;
  if (steps > kMaxPayloadSteps) refuse("the outer layer takes more than " + std::to_string(kMaxPayloadSteps) + " steps");
  set(self, ORBISK_NAME("_steps"), py::int_(steps));
  return call_with(st[0], args, kwargs);
}

py::object make_payload_class(py::module_& m) {
  py::dict dispatch = copied_dispatch();
  set_opcode(dispatch, "BYTEARRAY8", &op_entry<op_bytearray8>);
  py::dict own = call_method(dispatch, ORBISK_NAME("copy"));
  for (auto entry : own) {
    dispatch[entry.first] = make_function(&counted_step, py::make_tuple(entry.second), "counted_step", kModule);
  }
  return ClassBuilder(m, "_PayloadUnpickler", nullptr, py::make_tuple(py_unpickler()))
      .unlisted()
      .attr("dispatch", dispatch)
      .method<payload_find_class>(kFindClass)
      .finish();
}

py::object load_payload(py::handle data) {
  py::object stream = call(get(io_mod(), ORBISK_NAME("BytesIO")), data);
  return call_method(call(g_payload_class(), stream), ORBISK_NAME("load"));
}
// ---------------------------------------------------------------------------
// Files in the user's root directory: UTF-8 text whatever the locale.

constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

py::object read_token_file(py::handle path) {
  // A FIFO or device in place of the token file is refused, never waited on;
  // nothing is trimmed: the content is the token.
  py::bytes raw = read_regular_file(path, kMaxTokenFileBytes);
  return call_method(raw, ORBISK_NAME("decode"), ORBISK_NAME("utf-8"));
}

// A token file that cannot be read (too large, not a file, not UTF-8 text) is a
// login that has not happened: the client starts logged out, and the reason
// follows the logged-out error when the client is used.
constexpr Name kTokenFileError("_token_file_error");

py::object read_token_or_none(py::handle self, py::handle path) {
  try {
    return read_token_file(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
    py::object reason = e.value();
    PyException_SetTraceback(reason.ptr(), Py_None);
    set(self, kTokenFileError, reason);
    return py::none();
  }
}

[[noreturn]] void throw_logged_out(py::handle self) {
  py::object exc = call(api_exception(), py::str(kLoggedOut));
  py::object reason = get_optional(self, kTokenFileError);
  // PyException_SetCause takes the reference it is given.
  if (reason && !reason.is_none()) PyException_SetCause(exc.ptr(), reason.release().ptr());
  raise_instance(exc);
}

void forget_token_file_error(py::handle self) {
  if (has(self, kTokenFileError) && PyObject_DelAttr(self.ptr(), kTokenFileError.ptr()) != 0) {
    throw py::error_already_set();
  }
}

// The peer's own words with every echo of a secret of the request replaced: a
// refusal that quotes the request must not carry the password on in the
// exception's text, arguments or traceback.
py::object without_secrets(py::handle value, const std::vector<py::str>& secrets, int depth = 0) {
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v)) {
    py::object text = py::reinterpret_borrow<py::object>(value);
    for (const py::str& secret : secrets) text = call_method(text, ORBISK_NAME("replace"), secret, ORBISK_NAME("***"));
    return text;
  }
  if (depth > 200) return py::str("***");  // deeper than any reply: nothing of it is kept
  if (PyDict_Check(v)) {
    py::dict out;
    for (auto entry : py::reinterpret_borrow<py::dict>(value)) {
      out[without_secrets(entry.first, secrets, depth + 1)] = without_secrets(entry.second, secrets, depth + 1);
    }
    return out;
  }
  if (PyList_Check(v) || PyTuple_Check(v)) {
    py::list out;
    for (py::handle entry : value) out.append(without_secrets(entry, secrets, depth + 1));
    if (PyTuple_Check(v)) return py::tuple(out);
    return out;
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::bytes utf8_of(py::handle text, py::handle path) {
  if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, "expected text for " + py::str(path).cast<std::string>());
  return call_method(text, ORBISK_NAME("encode"), ORBISK_NAME("utf-8"));
}

// The notice text of a login or refresh reply, encoded, or None when it has none.
py::object notice_bytes(py::handle self, py::handle data) {
  if (!PyDict_Check(data.ptr()) || !contains(data, ORBISK_NAME("notice"))) return py::none();
  py::object notice = item(data, ORBISK_NAME("notice"));
  if (notice.is_none()) return py::none();
  return utf8_of(py::str(notice), get(self, ORBISK_NAME("_notice_file")));
}

void write_bytes(py::handle path, py::handle content, bool is_private) {
  replace_file(path, py::bytes(py::reinterpret_borrow<py::object>(content)).cast<std::string_view>(),
               is_private ? 0600 : 0666, is_private);
}

// ---------------------------------------------------------------------------
// One HTTP exchange, bounded (pybridge/http.h): a wall-clock budget for
// connecting, the headers and the body together, a cap on the body, compressed
// or not, and redirects only within the origin that the request was addressed to.

constexpr double kDefaultExchangeBudget = 60.0;
constexpr long long kDefaultMaxBodyBytes = 256LL << 20;
constexpr long long kDefaultMaxInflatedBytes = 512LL << 20;

struct Limits {
  double budget;
  long long max_body;
  long long max_inflated;
};

Limits limits_of(py::handle self) {
  auto number = [&](const Name& name) {
    py::object v = get(self, name);
    if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) ||
        !compare(v, py::int_(0), Py_GT)) {
      raise(PyExc_ValueError, std::string(name.c_str()) + " must be a positive number");
    }
    return v;
  };
  return Limits{number(ORBISK_NAME("exchange_budget")).cast<double>(),
                number(ORBISK_NAME("max_body_bytes")).cast<long long>(),
                number(ORBISK_NAME("max_inflated_bytes")).cast<long long>()};
}

// Sends one request and returns the response with its body read (`content`).
// The call's time-out bounds the whole exchange too where it is the shorter: a
// reply still arriving after it is a read time-out, and is sent again as one.
py::object exchange(const Limits& lim, py::handle method, py::handle url, py::dict options, py::handle timeout) {
  HttpErrors errors{api_exception(), api_exception(), api_exception(), "the exchange budget"};
  double budget = lim.budget;
  if (!PyBool_Check(timeout.ptr()) && (PyLong_Check(timeout.ptr()) || PyFloat_Check(timeout.ptr()))) {
    double seconds = timeout.cast<double>();
    if (seconds > 0 && seconds < budget) {
      budget = seconds;
      errors.over_budget = read_timeout();
      errors.budget_name = "the time-out";
    }
  }
  return bounded_exchange(method, url, options, timeout, HttpLimits{budget, lim.max_body}, errors);
}

// A failure must not carry the request with it: requests' exceptions hold the
// prepared request (headers with the token, the body with the passport), and the
// frames of a traceback hold the variables that built it.  The same exception
// goes on with neither: its traceback keeps every frame and line, its frames
// keep none of their variables.
void strip_exception(py::handle exc, int depth) {
  if (depth > 8 || !PyExceptionInstance_Check(exc.ptr())) return;
  py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(exc.ptr()));
  if (tb && !tb.is_none()) call(clear_frames(), tb);
  PyException_SetContext(exc.ptr(), nullptr);
  // The client's own errors name their reason as the cause (a token file that
  // could not be read): it stays, stripped the same way.
  py::object cause = py::reinterpret_steal<py::object>(PyException_GetCause(exc.ptr()));
  if (cause && PyObject_IsInstance(exc.ptr(), api_exception().ptr()) == 1) {
    strip_exception(cause, depth + 1);
  } else {
    PyErr_Clear();
    PyException_SetCause(exc.ptr(), nullptr);
  }
  for (const Name* name : {&ORBISK_NAME("request"), &ORBISK_NAME("response")}) {
    if (has(exc, *name) && PyObject_SetAttr(exc.ptr(), name->ptr(), Py_None) < 0) PyErr_Clear();
  }
  for (py::handle a : get(exc, ORBISK_NAME("args"))) strip_exception(a, depth + 1);
  if (py::object reason = get_optional(exc, ORBISK_NAME("reason"))) strip_exception(reason, depth + 1);
}

template <typename Fn>
auto without_request(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (py::error_already_set& e) {
    py::object type = e.type(), value = exception_of(e);
    strip_exception(value, 0);
    e.restore();
    PyErr_Clear();
    // Raised again as itself: PyErr_SetObject takes the traceback from the object.
    PyErr_SetObject(type.ptr(), value.ptr());
    throw py::error_already_set();
  }
}

// ---------------------------------------------------------------------------
// Login and refresh: POST {"passport", "action"} to base URL + "login"; the reply is
// JSON {"meta": {"code", "message"}, "data": {"token", "notice"}} whatever its status.

// `secrets`: what the request carries that no error may show (the passport, and
// for a login the password); a reply that is no JSON keeps its text on the
// error (`doc`), so any echo of them there is replaced.
py::object post_login(py::handle self, py::handle passport, const char* action, const std::vector<py::str>& secrets) {
  Limits lim = limits_of(self);
  py::object url = call_method(self, ORBISK_NAME("_compose_url"), ORBISK_NAME("login"));
  try {
    return without_request([&]() -> py::object {
      py::dict body;
      body["passport"] = passport;
      body["action"] = action;
      py::dict options;
      options["json"] = body;
      py::object reply = exchange(lim, ORBISK_NAME("POST"), url, options, py::int_(kLoginTimeoutSeconds));
      return call_method(reply, ORBISK_NAME("json"));
    });
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) && has(e.value(), ORBISK_NAME("doc"))) {
      set(e.value(), ORBISK_NAME("doc"), without_secrets(get(e.value(), ORBISK_NAME("doc")), secrets));
    }
    throw;
  }
}

bool accepted(py::handle reply) {
  return equals(item(item(reply, ORBISK_NAME("meta")), ORBISK_NAME("code")), py::int_(200));
}

void forget_working_token() { call_method(g_token_memo(), ORBISK_NAME("cache_clear")); }

// ---------------------------------------------------------------------------
// Operations of APIClient.

const Signature kClientInit("__init__", {"encoding='utf-8'", "base_url=None"});
py::object client_init(py::handle self, FastArgs a) {
  py::handle arg[2];
  kClientInit.bind(a, arg);
  set(self, ORBISK_NAME("encoding"), arg[0]);
  py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  set(self, ORBISK_NAME("base_url"),
      truthy(arg[1]) ? py::reinterpret_borrow<py::object>(arg[1]) : get(cls, ORBISK_NAME("base_url")));
  py::object root = get(setting_mod(), ORBISK_NAME("ROOT_PATH"));
  py::object token_file = call_method(os_path(), ORBISK_NAME("join"), root, ORBISK_NAME("auth"));
  set(self, ORBISK_NAME("_token_file"), token_file);
  set(self, ORBISK_NAME("_refresh_token"),
      truthy(call_method(os_path(), ORBISK_NAME("exists"), token_file)) ? read_token_or_none(self, token_file)
                                                                         : py::object(py::none()));
  set(self, ORBISK_NAME("_notice_file"), call_method(os_path(), ORBISK_NAME("join"), root, ORBISK_NAME("notice")));
  return py::none();
}

// Undecorated: the module wraps it in the class-wide time-limited memo.
const Signature kGetToken("_get_token", {"self"});
py::object get_token(const py::tuple&, const py::args& args, const py::kwargs& kwargs) {
  py::handle self;
  kGetToken.bind(args.ptr(), kwargs.ptr(), &self);
  py::object passport = get(self, ORBISK_NAME("_refresh_token"));
  if (passport.is_none()) throw_logged_out(self);
  py::object reply = post_login(self, passport, "refresh", {py::str(passport)});
  if (!accepted(reply)) throw_api(py::str(kRefreshRefused));
  py::object data = item(reply, ORBISK_NAME("data"));
  py::object token = item(data, ORBISK_NAME("token"));
  py::object notice = notice_bytes(self, data);  // what can fail comes first
  set(self, ORBISK_NAME("_refresh_token"), token);
  if (!notice.is_none()) write_bytes(get(self, ORBISK_NAME("_notice_file")), notice, false);
  return token;
}

const Signature kLogin("login", {"username", "password"});
py::object client_login(py::handle self, FastArgs a) {
  py::handle arg[2];
  kLogin.bind(a, arg);
  py::handle username = arg[0], password = arg[1];
  // The passport carries the password: it goes into the request body and nowhere else.
  py::object pickled = call_method(pickle_mod(), ORBISK_NAME("dumps"), py::make_tuple(username, password));
  py::object passport = call_method(call(b64encode(), pickled), ORBISK_NAME("decode"), ORBISK_NAME("ascii"));
  std::vector<py::str> secrets{py::str(passport)};
  if (PyUnicode_Check(password.ptr()) && PyUnicode_GET_LENGTH(password.ptr()) > 0) {
    secrets.emplace_back(py::reinterpret_borrow<py::str>(password));
  }
  py::object reply = post_login(self, passport, "login", secrets);
  passport = py::none();
  if (!accepted(reply)) {
    py::object data = item(reply, ORBISK_NAME("data"));
    throw_api(without_secrets(truthy(data) ? data : item(item(reply, ORBISK_NAME("meta")), ORBISK_NAME("message")),
                              secrets));
  }
  py::object data = item(reply, ORBISK_NAME("data"));
  py::object token = item(data, ORBISK_NAME("token"));
  if (!PyUnicode_Check(token.ptr())) raise(PyExc_TypeError, "the login reply's token is not text");
  // Everything that can fail is done before the token file is replaced, so a
  // login that has written its token never reports failure.
  py::bytes token_bytes = utf8_of(token, get(self, ORBISK_NAME("_token_file")));
  py::object notice = notice_bytes(self, data);
  set(self, ORBISK_NAME("_refresh_token"), token);
  forget_token_file_error(self);
  // A working token cached for the previous account must not serve the new one.
  forget_working_token();
  if (!notice.is_none()) write_bytes(get(self, ORBISK_NAME("_notice_file")), notice, false);
  write_bytes(get(self, ORBISK_NAME("_token_file")), token_bytes, true);
  return py::bool_(true);
}

const Signature kLogout("logout", {});
py::object client_logout(py::handle self, FastArgs a) {
  kLogout.bind(a, nullptr);
  forget_working_token();
  set(self, ORBISK_NAME("_refresh_token"), py::none());
  forget_token_file_error(self);
  try {
    call_method(os_mod(), ORBISK_NAME("remove"), get(self, ORBISK_NAME("_token_file")));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
  return py::none();
}

const Signature kComposeUrl("_compose_url", {"path"});
py::object compose_url(py::handle self, FastArgs a) {
  py::handle path;
  kComposeUrl.bind(a, &path);
  return steal(PyNumber_Add(get(self, ORBISK_NAME("base_url")).ptr(), path.ptr()));
}

// The depth at which msgpack's decoder gives up.
constexpr std::size_t kMsgpackMaxDepth = 1024;

// zlib with a bounded output: a small reply cannot inflate without limit.
py::bytes inflate(py::handle payload, const Limits& lim) {
  py::object d = call_method(zlib_mod(), ORBISK_NAME("decompressobj"));
  py::bytes out = call_method(d, ORBISK_NAME("decompress"), payload, py::int_(lim.max_inflated + 1));
  if (static_cast<long long>(py::len(out)) > lim.max_inflated) {
    throw_api(py::str("the reply inflates beyond max_inflated_bytes ({})").format(lim.max_inflated));
  }
  if (!truthy(get(d, ORBISK_NAME("eof")))) {
    raise(get(zlib_mod(), ORBISK_NAME("error")), "Error -5 while decompressing data: incomplete or truncated stream");
  }
  return out;
}

const Signature kHandleResponse("_handle_response", {"response"});
py::object handle_response(py::handle self, FastArgs a) {
  py::handle response;
  kHandleResponse.bind(a, &response);
  py::object content = get(response, ORBISK_NAME("content"));
  if (!equals(get(response, ORBISK_NAME("status_code")), py::int_(200))) {
    throw_api(call_method(content, ORBISK_NAME("decode"), get(self, ORBISK_NAME("encoding"))));
  }
  Limits lim = limits_of(self);
  py::object payload = as_unpickling_error([&] { return load_payload(content); });
  if (!PyBytes_Check(payload.ptr())) raise(unpickling_error(), "the reply does not hold a byte string");
  py::bytes inflated = inflate(payload, lim);
  py::int_ size(py::len(inflated));
  // What the objects take once decoded, counted before any is made: a reply
  // that inflates to a long run of one-byte items declares containers many
  // times its size.  The decoded reply is held to max_inflated_bytes too.
  std::string_view bytes = inflated;
  std::uint64_t cost;
  {
    py::gil_scoped_release unlocked;
    cost = msgpack_decoded_cost(bytes, bytes.size(), kMsgpackMaxDepth, std::uint64_t(lim.max_inflated));
  }
  if (cost > std::uint64_t(lim.max_inflated)) {
    throw_api(py::str("the reply decodes beyond max_inflated_bytes ({})").format(lim.max_inflated));
  }
  // Every MessagePack item takes at least one byte: no length may claim more.  Memory
  // running out is no sign of a pickle: answer_failure lets it reach the caller.
  py::object unpacked = answer_failure(
      [&] {
        return call_method(msgpack_mod(), ORBISK_NAME("unpackb"), inflated, "raw"_kw = false, "max_str_len"_kw = size,
                           "max_bin_len"_kw = size, "max_array_len"_kw = size, "max_map_len"_kw = size,
                           "max_ext_len"_kw = size);
      },
      [] { return py::object(); });
  if (unpacked) return unpacked;
  // Not one MessagePack object: a pickle (frames arrive this way).
  return as_unpickling_error([&] { return load_reply(inflated, std::uint64_t(lim.max_inflated)); });
}

const Signature kRequest("_request", {"_method='POST'", "_path=''", "_headers=None", "_timeout=10", "_timeout_retry=1",
                                      "**kwargs"});
py::object client_request(py::handle self, FastArgs a) {
  py::handle arg[5];
  py::dict kwargs;
  kRequest.bind(a, arg, kwargs);
  py::handle method = arg[0], path = arg[1], headers = arg[2];
  py::object timeout = py::reinterpret_borrow<py::object>(arg[3]);
  py::object tries = py::reinterpret_borrow<py::object>(arg[4]);
  return without_request([&]() -> py::object {
    py::object url = call_method(self, ORBISK_NAME("_compose_url"), path);
    py::dict all_headers;
    all_headers["serialize-type"] = "0";
    all_headers["x-consumer-sdk-version"] = get(package(), ORBISK_NAME("__version__"));
    all_headers["Authorization"] = py::str("Bearer {}").format(call_method(self, ORBISK_NAME("_get_token")));
    if (!headers.is_none()) call_method(all_headers, ORBISK_NAME("update"), headers);
    py::object body = call_method(pickle_mod(), ORBISK_NAME("dumps"), kwargs);
    py::object verb = call_method(method, ORBISK_NAME("upper"));
    Limits lim = limits_of(self);
    auto send = [&]() {
      py::dict options;
      options["headers"] = all_headers;
      options["data"] = body;
      return exchange(lim, verb, url, options, timeout);
    };
    while (compare(tries, py::int_(0), Py_GT)) {
      py::object response;
      try {
        response = send();
      } catch (py::error_already_set& e) {
        if (!e.matches(read_timeout())) throw;
        tries = steal(PyNumber_Subtract(tries.ptr(), py::int_(1).ptr()));
        continue;
      }
      return call_method(self, ORBISK_NAME("_handle_response"), response);
    }
    return call_method(self, ORBISK_NAME("_handle_response"), send());
  });
}

const Signature kGetCall("__getattr__", {"func"});
py::object get_call(py::handle self, FastArgs a) {
  py::handle func;
  kGetCall.bind(a, &func);
  if (!PyUnicode_Check(func.ptr())) raise(PyExc_TypeError, "attribute name must be string");
  // Private and special names are never remote calls: hasattr, copy and display
  // probing must see an ordinary missing attribute.
  if (PyUnicode_GET_LENGTH(func.ptr()) > 0 && PyUnicode_READ_CHAR(func.ptr(), 0) == '_') {
    raise_format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name,
                 func.ptr());
  }
  py::object table = get(self, ORBISK_NAME("request_methods"));
  if (!contains(table, func)) throw_api(call_method(py::str("该方法(%s)暂不支持."), ORBISK_NAME("__mod__"), func));
  py::object row = item(table, func);
  if (!PyDict_Check(row.ptr())) raise(PyExc_TypeError, "an entry of request_methods must be a dict");
  return call_with(partial(), py::make_tuple(get(self, ORBISK_NAME("_request"))), row);
}

py::dict call_table() {
  struct Row {
    const char* name;
    int timeout;  // 0: the default of _request
  };
  static const Row kRows[] = {
      {"api_usage", 0},     {"instruments", 0}, {"trading_dates", 0}, {"sql_cache_store", 0},
      {"depot_request", 0}, {"data_array", 0},  {"all_api", 30},      {"run_api", 30},
      {"trade_api", 30},    {"upload_file", 30}, {"download_file", 30}, {"get_fundamentals", 60},
  };
  py::dict table;
  for (const Row& r : kRows) {
    py::dict row;
    row["_method"] = "POST";
    row["_path"] = std::string("api/sdk_") + r.name;
    if (r.timeout) row["_timeout"] = r.timeout;
    table[r.name] = row;
  }
  return table;
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(tlrpc, m) {
  using namespace orbisk;
  m.doc() = "Client of the platform's SDK web service.";
  setting_mod();  // the settings are part of this module's start

  build_allow_list();
  prepare_bounded_http(m);
  g_reply_class.keep(make_reply_class(m));
  g_payload_class.keep(make_payload_class(m));

  py::object memo = call(call(ttl_cache(), "maxsize"_kw = 1, "ttl"_kw = kTokenTtlSeconds),
      make_function(&get_token, py::tuple(), "APIClient._get_token", kModule,
                    "A working token: the cached one, else one obtained by a refresh.", &kGetToken));
  g_token_memo.keep(memo);

  py::object base_url = call_method(get(os_mod(), ORBISK_NAME("environ")), ORBISK_NAME("get"),
                                    ORBISK_NAME("ORBISK_URL"), py::str(kDefaultBaseUrl));
  py::object cls =
      ClassBuilder(m, "APIClient",
                   "Client of the platform's SDK service; a call name read as an attribute gives the remote call.",
                   py::make_tuple(object_type()))
          .attr("base_url", base_url)
          .attr("request_methods", call_table())
          // Limits of one exchange; a caller may set them on the class or on a client.
          .attr("exchange_budget", py::float_(kDefaultExchangeBudget))
          .attr("max_body_bytes", py::int_(kDefaultMaxBodyBytes))
          .attr("max_inflated_bytes", py::int_(kDefaultMaxInflatedBytes))
          .attr("_get_token", memo)
          .method<client_init>(kClientInit)
          .method<client_login>(kLogin, "Logs in and keeps the token in the token file.")
          .method<client_logout>(kLogout, "Forgets the token and removes the token file.")
          .method<compose_url>(kComposeUrl)
          .method<handle_response>(kHandleResponse)
          .method<client_request>(kRequest)
          .method<get_call>(kGetCall)
          .finish();
  m.attr("tl_api") = cls();
}
