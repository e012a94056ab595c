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
#include <unordered_map>
#include <vector>

#include "pybridge/files.h"
#include "pybridge/bridge.h"

namespace orbisk {
namespace {

// The platform's SDK service.  ORBISK_URL replaces it; both are read once, at import.
constexpr const char* kDefaultBaseUrl = "https://sdk.orbisk.cn/sdk/";
constexpr int kTokenTtlSeconds = 7200;
constexpr int kLoginTimeoutSeconds = 10;
constexpr const char* kLoggedOut = "账号未登录, 请先登录!";
constexpr const char* kRefreshRefused = "账号认证失败, 请重新登录!";

Imported os_mod("os");
Imported os_path("os.path");
Imported io_mod("io");
Imported pickle_mod("pickle");
Imported zlib_mod("zlib");
Imported msgpack_mod("msgpack");
Imported requests_mod("requests");
Imported read_timeout("requests.exceptions", "ReadTimeout");
Imported setting_mod("orbisk.mod.talvo.setting");
Imported package("orbisk");
Imported api_exception("orbisk.utils.exception", "APIException");
Imported partial("functools", "partial");
Imported b64encode("base64", "b64encode");

// Objects made once by the module body and kept for the life of the process.
PyObject* g_token_memo = nullptr;      // the time-limited memo around _get_token

[[noreturn]] void throw_api(py::handle message) {
  py::object exc = api_exception()(message);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Restricted unpickling.  A reply is remote data: an unrestricted pickle would let
// the peer run any function here.  Only the globals that rebuilding the replies'
// data types needs are resolved, each with a role that says what a reply may do
// with it; every object the reply builds is checked before anything uses it.

[[noreturn]] void refuse(const std::string& why) {
  raise(pickle_mod().attr("UnpicklingError"), "refused reply: " + why);
}

enum class Role {
  kValue,  // only passed around (a class handed to a rebuild function, pd.NA)
  kCall,   // called by REDUCE; its result is finished data
  kMake,   // called by REDUCE; its result is an object the reply goes on to BUILD
  kNew,    // a class whose instances NEWOBJ creates and BUILD fills
};

// Role of each object that find_class has handed out (module attributes and this
// module's checked wrappers, all alive for the whole process).
std::unordered_map<PyObject*, Role> g_roles;
// find_class answers by "module name", filled once by the module body.
py::dict* g_allowed = nullptr;      // key -> role (int) for plain module attributes
py::dict* g_wrapped = nullptr;      // key -> this module's checked stand-in

Imported np_mod("numpy");
Imported np_ndarray("numpy", "ndarray");
Imported np_dtype("numpy", "dtype");
Imported np_generic("numpy", "generic");
Imported pd_mod("pandas");
Imported pd_index("pandas", "Index");
Imported pd_multi_index("pandas", "MultiIndex");
Imported pd_frame("pandas", "DataFrame");
Imported pd_series("pandas", "Series");
Imported pd_ext_array("pandas.api.extensions", "ExtensionArray");
Imported pd_ext_dtype("pandas.api.extensions", "ExtensionDtype");
Imported pd_block_manager("pandas.core.internals.managers", "BlockManager");
Imported pd_single_manager("pandas.core.internals.managers", "SingleBlockManager");
Imported pd_block("pandas.core.internals.blocks", "Block");
Imported pd_placement("pandas._libs.internals", "BlockPlacement");
Imported pd_unpickle_block("pandas._libs.internals", "_unpickle_block");
Imported pd_new_index("pandas.core.indexes.base", "_new_Index");
Imported pd_unpickle_backed("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked");
Imported pd_datetime_array("pandas.arrays", "DatetimeArray");
Imported pd_timedelta_array("pandas.arrays", "TimedeltaArray");
Imported pd_period_array("pandas.arrays", "PeriodArray");
Imported pd_categorical("pandas", "Categorical");
Imported pd_string_array("pandas.arrays", "StringArray");
Imported pd_integer_array("pandas.arrays", "IntegerArray");
Imported pd_floating_array("pandas.arrays", "FloatingArray");
Imported pd_boolean_array("pandas.arrays", "BooleanArray");
Imported pd_arrow_string_array("pandas.arrays", "ArrowStringArray");
Imported pd_tz_dtype("pandas", "DatetimeTZDtype");
Imported pd_categorical_dtype("pandas", "CategoricalDtype");
Imported pd_period_dtype("pandas", "PeriodDtype");
Imported pd_timestamp("pandas", "Timestamp");
Imported pd_timedelta("pandas", "Timedelta");
Imported pd_period("pandas", "Period");
Imported pd_interval("pandas", "Interval");
Imported pd_nat("pandas", "NaT");
Imported pd_na("pandas", "NA");
Imported np_reconstruct("numpy._core.multiarray", "_reconstruct");
Imported np_scalar("numpy._core.multiarray", "scalar");
Imported zoneinfo_cls("zoneinfo", "ZoneInfo");
Imported pa_py_buffer("pyarrow.lib", "py_buffer");
Imported pa_restore_array("pyarrow.lib", "_restore_array");
Imported pa_chunked_array("pyarrow", "ChunkedArray");
Imported tzinfo_cls("datetime", "tzinfo");

bool is_exactly(py::handle obj, py::handle type) { return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr()); }
bool is_instance(py::handle obj, py::handle type) {
  int r = PyObject_IsInstance(obj.ptr(), type.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// Per-load bookkeeping lives on the unpickler: `_made` maps id -> object for every
// object the reply itself created through a rebuild path; `_pending` holds the ids
// of those that still wait for their BUILD and may not be used before it.
struct Load {
  py::handle self;
  py::list stack() const { return self.attr("stack"); }
  py::dict made() const { return self.attr("_made"); }
  py::set pending() const { return self.attr("_pending"); }
  void record(py::handle obj, bool needs_build) const {
    py::int_ id(reinterpret_cast<std::uintptr_t>(obj.ptr()));
    made()[id] = obj;
    if (needs_build) pending().add(id);
  }
  bool was_made(py::handle obj) const {
    py::int_ id(reinterpret_cast<std::uintptr_t>(obj.ptr()));
    py::dict m = made();
    return m.contains(id) && py::object(m[id]).is(obj);
  }
  bool is_pending(py::handle obj) const {
    return pending().contains(py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr())));
  }
  void built(py::handle obj) const {
    pending().attr("discard")(py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr())));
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
  long long itemsize = dtype.attr("itemsize").cast<long long>();
  py::object fields = dtype.attr("fields");
  if (!fields.is_none()) {
    for (auto item : py::reinterpret_borrow<py::dict>(fields)) {
      py::tuple field = py::reinterpret_borrow<py::tuple>(item.second);
      py::handle sub = field[0];
      check_dtype(sub, depth + 1);
      if (truthy(sub.attr("hasobject"))) refuse("object field inside a structured dtype");
      long long offset = py::reinterpret_borrow<py::object>(field[1]).cast<long long>();
      long long size = sub.attr("itemsize").cast<long long>();
      if (offset < 0 || offset + size > itemsize) refuse("dtype field outside its item");
    }
  }
  py::object subdtype = dtype.attr("subdtype");
  if (!subdtype.is_none()) {
    py::handle base = py::reinterpret_borrow<py::tuple>(subdtype)[0];
    check_dtype(base, depth + 1);
    if (truthy(base.attr("hasobject"))) refuse("object sub-array dtype");
  }
}

bool is_object_dtype(py::handle dtype) { return dtype.attr("kind").cast<std::string>() == "O"; }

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
  for (const Imported* t : {&pd_timestamp, &pd_timedelta, &pd_period, &pd_interval}) {
    if (is_instance(v, (*t)())) return true;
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
    if (truthy(dtype.attr("hasobject"))) refuse("object fields in an array");
    if (!PyBytes_CheckExact(data.ptr())) refuse("array data is not a byte string");
    long long itemsize = dtype.attr("itemsize").cast<long long>();
    if (itemsize > 0 && count > (1LL << 62) / itemsize) refuse("bad array shape");
    if (static_cast<long long>(PyBytes_GET_SIZE(data.ptr())) != count * itemsize) {
      refuse("array data does not match its shape and dtype");
    }
    payload = py::reinterpret_steal<py::object>(
        PyBytes_FromStringAndSize(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr())));
    if (!payload) throw py::error_already_set();
  }
  py::tuple fresh = py::make_tuple(1, shape, dtype, fortran, payload);
  array.attr("__setstate__")(fresh);
}

// The value of an array-like part of a frame: a finished NumPy or pandas array.
void check_values(const Load& load, py::handle values, long long rows, long long width, int mgr_ndim) {
  require_finished(load, values, "array");
  bool numpy_array = is_exactly(values, np_ndarray());
  if (!numpy_array && !is_instance(values, pd_ext_array())) refuse("block values of type " + type_name(values));
  py::tuple shape = values.attr("shape");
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
  return block.attr("mgr_locs").attr("as_array");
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
    check_values(load, block.attr("values"), rows, ndim == 2 ? width : 1, ndim);
  }
  if (ndim == 2 ? covered != items : py::len(blocks) != 1) refuse("block placements do not match the columns");
}

// Checks after BUILD (or a rebuild with state) of pandas' own arrays and dtypes.
void check_finished(const Load& load, py::handle obj) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
  auto kind_of = [](py::handle arr) { return arr.attr("dtype").attr("kind").cast<std::string>(); };
  auto backing = [&](const char* kinds) {
    py::object nd = obj.attr("_ndarray");
    if (!is_exactly(nd, np_ndarray())) refuse("array backed by " + type_name(nd));
    require_finished(load, nd, "array");
    require_finished(load, obj.attr("_dtype"), "dtype");
    if (std::string(kinds).find(kind_of(nd)) == std::string::npos) refuse("array backed by the wrong dtype");
    if (nd.attr("ndim").cast<int>() > 2) refuse("array of the wrong dimension");
    return nd;
  };
  if (type.is(pd_datetime_array())) {
    py::object nd = backing("M");
    py::object dtype = obj.attr("_dtype");
    if (is_instance(dtype, np_dtype())) {
      if (!dtype.equal(nd.attr("dtype"))) refuse("date-time array with a mismatched dtype");
    } else if (is_instance(dtype, pd_tz_dtype())) {
      py::object unit = np_mod().attr("datetime_data")(nd.attr("dtype"))[py::int_(0)];
      if (!unit.equal(dtype.attr("unit"))) refuse("date-time array with a mismatched unit");
    } else {
      refuse("date-time array with dtype " + type_name(dtype));
    }
  } else if (type.is(pd_timedelta_array())) {
    py::object nd = backing("m");
    if (!py::object(obj.attr("_dtype")).equal(nd.attr("dtype"))) refuse("time-delta array with a mismatched dtype");
  } else if (type.is(pd_period_array())) {
    backing("i");
    if (!is_instance(obj.attr("_dtype"), pd_period_dtype())) refuse("period array without a period dtype");
  } else if (type.is(pd_categorical())) {
    py::object codes = backing("i");
    py::object dtype = obj.attr("_dtype");
    if (!is_instance(dtype, pd_categorical_dtype())) refuse("categorical without a categorical dtype");
    py::object categories = dtype.attr("categories");
    if (!is_instance(categories, pd_index())) refuse("categorical without categories");
    if (py::len(codes) > 0) {
      long long lo = codes.attr("min")().cast<long long>(), hi = codes.attr("max")().cast<long long>();
      if (lo < -1 || hi >= static_cast<long long>(py::len(categories))) refuse("categorical codes outside the categories");
    }
  } else if (type.is(pd_string_array())) {
    py::object nd = backing("O");
    for (py::handle item : nd.attr("ravel")()) {
      if (!item.is(pd_na()) && !PyUnicode_CheckExact(item.ptr()) && !PyFloat_CheckExact(item.ptr()) && !item.is_none()) {
        refuse("text array holding " + type_name(item));
      }
    }
  } else if (type.is(pd_integer_array()) || type.is(pd_floating_array()) || type.is(pd_boolean_array())) {
    py::object data = obj.attr("_data"), mask = obj.attr("_mask");
    const char* kinds = type.is(pd_integer_array()) ? "iu" : type.is(pd_floating_array()) ? "f" : "b";
    if (!is_exactly(data, np_ndarray()) || !is_exactly(mask, np_ndarray())) refuse("masked array without arrays");
    require_finished(load, data, "array");
    require_finished(load, mask, "array");
    if (std::string(kinds).find(kind_of(data)) == std::string::npos || kind_of(mask) != "b") {
      refuse("masked array of the wrong dtype");
    }
    if (!py::object(data.attr("shape")).equal(mask.attr("shape")) || data.attr("ndim").cast<int>() != 1) {
      refuse("masked array whose mask does not match");
    }
  } else if (type.is(pd_arrow_string_array())) {
    py::object chunked = obj.attr("_pa_array");
    if (!is_exactly(chunked, pa_chunked_array())) refuse("Arrow text array without its chunks");
  } else if (type.is(pd_tz_dtype())) {
    py::object unit = obj.attr("_unit");
    if (!PyUnicode_Check(unit.ptr())) refuse("time zone dtype without a unit");
    std::string u = unit.cast<std::string>();
    if (u != "s" && u != "ms" && u != "us" && u != "ns") refuse("time zone dtype with unit " + u);
    if (!is_instance(obj.attr("_tz"), tzinfo_cls())) refuse("time zone dtype without a time zone");
  } else if (type.is(pd_categorical_dtype())) {
    py::object categories = obj.attr("_categories");
    if (!categories.is_none() && !is_instance(categories, pd_index())) refuse("categories of type " + type_name(categories));
    require_finished(load, categories, "index");
  }
}

// ----- the checked stand-ins that find_class hands out for rebuild functions -----

char kind_of_array(py::handle arr) { return arr.attr("dtype").attr("kind").cast<std::string>()[0]; }

py::object w_encode(py::object text, py::object encoding) {
  // Protocols 0-2 spell byte strings as _codecs.encode(text, "latin1").
  if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_Check(encoding.ptr())) refuse("bad byte string");
  std::string enc = encoding.cast<std::string>();
  if (enc != "latin1" && enc != "latin-1") refuse("byte string in encoding " + enc);
  return text.attr("encode")("latin1");
}

py::object w_bytes(py::args args) {
  // bytes() and bytes(b"..."): never bytes(n), which would allocate n zeros.  A
  // pickled bytearray becomes an immutable byte string too.
  if (args.size() == 0) return py::bytes("");
  if (args.size() == 1 && PyBytes_CheckExact(args[0].ptr())) return args[0];
  refuse("bad byte string");
}

py::object w_zone_unpickle(py::object key, py::object from_cache) {
  if (!PyUnicode_CheckExact(key.ptr())) refuse("bad time zone key");
  return zoneinfo_cls().attr("_unpickle")(key, from_cache);
}
PyObject* g_zone_unpickle = nullptr;

py::object w_getattr(py::object obj, py::object name) {
  // Only ZoneInfo pickles through getattr (ZoneInfo._unpickle).
  if (!obj.is(zoneinfo_cls()) || !PyUnicode_Check(name.ptr()) || name.cast<std::string>() != "_unpickle") {
    refuse("getattr in a reply");
  }
  return py::reinterpret_borrow<py::object>(g_zone_unpickle);
}

py::object w_reconstruct(py::object cls, py::object shape, py::object typecode) {
  if (!cls.is(np_ndarray())) refuse("array of class " + py::str(cls).cast<std::string>());
  py::object array = np_reconstruct()(cls, py::make_tuple(0), typecode);
  current_load().record(array, true);
  return array;
}

py::object w_dtype(py::args args) {
  // Always a private copy: BUILD must never reach NumPy's shared built-in dtypes.
  if (args.size() < 1 || args.size() > 3 || !PyUnicode_Check(args[0].ptr())) refuse("bad dtype");
  bool align = args.size() > 1 && truthy(args[1]);
  py::object dtype = np_dtype()(args[0], py::arg("align") = align, py::arg("copy") = true);
  current_load().record(dtype, true);  // filled by the BUILD that follows
  return dtype;
}

py::object w_scalar(py::object dtype, py::args rest) {
  check_dtype(dtype);
  if (truthy(dtype.attr("hasobject")) || rest.size() != 1 || !PyBytes_CheckExact(rest[0].ptr()) ||
      PyBytes_GET_SIZE(rest[0].ptr()) != dtype.attr("itemsize").cast<Py_ssize_t>()) {
    refuse("bad NumPy scalar");
  }
  return np_scalar()(dtype, rest[0]);
}

py::object w_frombuffer(py::object buffer, py::object dtype, py::object shape, py::object order) {
  // Protocol 5 arrays: a copy, so the array never views the reply's bytes.
  check_dtype(dtype);
  if (truthy(dtype.attr("hasobject")) || !PyBytes_CheckExact(buffer.ptr())) refuse("bad array buffer");
  long long count = element_count(shape);
  long long itemsize = dtype.attr("itemsize").cast<long long>();
  if (itemsize > 0 && count > (1LL << 62) / itemsize) refuse("bad array shape");
  if (static_cast<long long>(PyBytes_GET_SIZE(buffer.ptr())) != count * itemsize) {
    refuse("array data does not match its shape and dtype");
  }
  if (!PyUnicode_Check(order.ptr()) || (order.cast<std::string>() != "C" && order.cast<std::string>() != "F")) {
    refuse("bad array order");
  }
  py::object flat = np_mod().attr("frombuffer")(buffer, py::arg("dtype") = dtype);
  return flat.attr("reshape")(shape, py::arg("order") = order).attr("copy")(py::arg("order") = order);
}

py::object w_unpickle_backed(py::object cls, py::object checksum, py::object state) {
  bool known = false;
  for (const Imported* t : {&pd_datetime_array, &pd_timedelta_array, &pd_period_array, &pd_categorical, &pd_string_array}) {
    known = known || cls.is((*t)());
  }
  if (!known) refuse("array of class " + py::str(cls).cast<std::string>());
  Load load = current_load();
  require_finished_items(load, state, "array part");
  py::object array = pd_unpickle_backed()(cls, checksum, state);
  if (state.is_none()) {
    load.record(array, true);
  } else {
    check_finished(load, array);
    load.record(array, false);
  }
  return array;
}

py::object w_unpickle_block(py::object values, py::object placement, py::object ndim) {
  Load load = current_load();
  require_finished(load, values, "block values");
  require_finished(load, placement, "block placement");
  if (!is_exactly(values, np_ndarray()) && !is_instance(values, pd_ext_array())) refuse("block values of type " + type_name(values));
  if (!PyLong_Check(ndim.ptr()) || (ndim.cast<int>() != 1 && ndim.cast<int>() != 2)) refuse("bad block dimension");
  if (PySlice_Check(placement.ptr())) {
    for (const char* part : {"start", "stop", "step"}) {
      py::object v = placement.attr(part);
      if (!v.is_none() && (!PyLong_Check(v.ptr()) || v.cast<long long>() < 0 || v.cast<long long>() > (1LL << 40))) {
        refuse("bad block placement");
      }
    }
  } else if (!is_exactly(placement, np_ndarray()) || kind_of_array(placement) != 'i' ||
             placement.attr("ndim").cast<int>() != 1) {
    refuse("bad block placement");
  }
  py::object block = pd_unpickle_block()(values, placement, ndim);
  load.record(block, false);
  return block;
}

py::object w_block_manager(py::args args) {
  Load load = current_load();
  if (args.size() < 2 || args.size() > 3) refuse("bad frame manager");
  check_layout(load, args[0], args[1], 2);
  py::object mgr = pd_block_manager()(args[0], args[1]);
  load.record(mgr, false);
  return mgr;
}

constexpr const char* kIndexClasses[] = {"Index", "RangeIndex", "DatetimeIndex", "TimedeltaIndex",
                                        "PeriodIndex", "MultiIndex", "IntervalIndex", "CategoricalIndex"};

bool allowed_index_class(py::handle cls) {
  for (const char* name : kIndexClasses) {
    if (cls.is(pd_mod().attr(name))) return true;
  }
  return false;
}

// _new_Index(cls, d) and its date-time and interval kin: a pandas index class and a
// mapping of finished parts.  A MultiIndex gets its codes checked against its levels.
py::object w_new_index_with(py::handle real, py::object cls, py::object d) {
  if (!allowed_index_class(cls)) refuse("index of class " + py::str(cls).cast<std::string>());
  if (!PyDict_CheckExact(d.ptr())) refuse("bad index state");
  Load load = current_load();
  for (auto item : py::reinterpret_borrow<py::dict>(d)) {
    require_finished(load, item.second, "index part");
    require_finished_items(load, item.second, "index part");
  }
  py::object index = real(cls, d);
  if (is_instance(index, pd_multi_index())) index.attr("_verify_integrity")();
  load.record(index, false);
  return index;
}
Imported pd_new_datetime_index("pandas.core.indexes.datetimes", "_new_DatetimeIndex");
Imported pd_new_interval_index("pandas.core.indexes.interval", "_new_IntervalIndex");
py::object w_new_index(py::object cls, py::object d) { return w_new_index_with(pd_new_index(), cls, d); }
py::object w_new_datetime_index(py::object cls, py::object d) { return w_new_index_with(pd_new_datetime_index(), cls, d); }
py::object w_new_interval_index(py::object cls, py::object d) { return w_new_index_with(pd_new_interval_index(), cls, d); }
Imported pd_new_timedelta_index("pandas.core.indexes.timedeltas", "_new_TimedeltaIndex");
py::object w_new_timedelta_index(py::object cls, py::object d) { return w_new_index_with(pd_new_timedelta_index(), cls, d); }

py::object w_py_buffer(py::object data) {
  if (!PyBytes_CheckExact(data.ptr())) refuse("Arrow buffer that is not a byte string");
  return pa_py_buffer()(data);
}

// Arrow rebuilds an array from the pickled buffers as they stand; offsets that point
// past a buffer would be read later, out of bounds.  Each rebuilt array is checked
// whole before the reply may use it.
py::object w_restore_array(py::object state) {
  py::object array = pa_restore_array()(state);
  try {
    array.attr("validate")(py::arg("full") = true);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    raise(pickle_mod().attr("UnpicklingError"),
          "malformed Arrow array in a reply: " + py::str(e.value()).cast<std::string>());
  }
  return array;
}

// ----- opcodes -----

Imported py_unpickler("pickle", "_Unpickler");

py::object pop(py::list& stack) {
  py::object top = stack[py::len(stack) - 1];
  stack.attr("pop")();
  return top;
}

void check_top_args(const Load& load, py::handle args) {
  if (!PyTuple_Check(args.ptr())) refuse("arguments are not a tuple");
  for (py::handle a : args) require_finished(load, a, "object");
}

void op_reduce(py::object self) {
  Load load{self};
  py::list stack = load.stack();
  py::object args = pop(stack);
  py::object func = stack[py::len(stack) - 1];
  auto found = g_roles.find(func.ptr());
  if (found == g_roles.end() || (found->second != Role::kCall && found->second != Role::kMake)) {
    refuse("call of " + py::repr(func).cast<std::string>());
  }
  check_top_args(load, args);
  py::object result = func(*args);
  stack[py::len(stack) - 1] = result;
}

void op_newobj(py::object self) {
  Load load{self};
  py::list stack = load.stack();
  py::object args = pop(stack);
  py::object cls = pop(stack);
  auto found = g_roles.find(cls.ptr());
  if (found == g_roles.end() || found->second != Role::kNew) refuse("new object of " + py::repr(cls).cast<std::string>());
  check_top_args(load, args);
  py::object obj = cls.attr("__new__")(cls, *args);
  if (!is_exactly(obj, cls)) refuse("new object of another class");
  // pandas' masked dtypes are finished as they come; everything else waits for its BUILD.
  bool stateless = PyObject_IsSubclass(cls.ptr(), pd_ext_dtype().ptr()) == 1 && !cls.is(pd_tz_dtype()) &&
                   !cls.is(pd_categorical_dtype());
  load.record(obj, !stateless);
  stack.append(obj);
}

// BUILD only ever fills an object that this reply created and that has not been
// filled yet; classes, functions and shared objects of the process are out of reach.
void op_build(py::object self) {
  Load load{self};
  py::list stack = load.stack();
  py::object state = pop(stack);
  py::object target = stack[py::len(stack) - 1];
  bool is_dtype = is_instance(target, np_dtype());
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
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    py::object mgr = d.contains("_mgr") ? py::object(d["_mgr"]) : d.contains("_data") ? py::object(d["_data"]) : py::none();
    py::handle want = is_exactly(target, pd_frame()) ? pd_block_manager() : pd_single_manager();
    if (!is_exactly(mgr, want) || !load.was_made(mgr) || load.is_pending(mgr)) refuse("frame without a checked layout");
  } else if (is_exactly(target, pd_single_manager())) {
    // (axes, values, items, {"0.14.1": {"axes": [...], "blocks": [{"values", "mgr_locs"}]}})
    if (!PyTuple_Check(state.ptr()) || py::len(state) < 4 || !PyDict_Check(py::tuple(state)[3].ptr())) refuse("bad series state");
    py::dict extra = py::tuple(state)[3];
    if (!extra.contains("0.14.1")) refuse("bad series state");
    py::object inner = extra["0.14.1"];
    if (!PyDict_Check(inner.ptr()) || !inner.contains("axes") || !inner.contains("blocks")) refuse("bad series state");
    py::object axes = inner["axes"], blocks = inner["blocks"];
    if (!PyList_Check(axes.ptr()) || py::len(axes) != 1 || !PyList_Check(blocks.ptr()) || py::len(blocks) != 1) refuse("bad series state");
    py::object index = axes[py::int_(0)];
    require_finished(load, index, "index");
    if (!is_instance(index, pd_index())) refuse("series index of type " + type_name(index));
    py::object block = blocks[py::int_(0)];
    if (!PyDict_Check(block.ptr()) || !block.contains("values")) refuse("bad series state");
    check_values(load, block["values"], py::len(index), 1, 1);
  } else if (!is_dtype) {
    bool known = false;
    for (const Imported* t : {&pd_datetime_array, &pd_timedelta_array, &pd_period_array, &pd_categorical, &pd_string_array,
                              &pd_integer_array, &pd_floating_array, &pd_boolean_array, &pd_arrow_string_array,
                              &pd_tz_dtype, &pd_categorical_dtype}) {
      known = known || is_exactly(target, (*t)());
    }
    if (!known) refuse("BUILD of " + type_name(target));
  }
  stack.append(state);
  py_unpickler().attr("load_build")(self);
  if (is_dtype) {
    check_dtype(target);
  } else {
    check_finished(load, target);
  }
  load.built(target);
}

void op_refused(py::object self) { refuse("opcode not used by data replies"); }

void op_bytearray8(py::object self) {
  // A bytearray in a reply becomes an immutable byte string, read without
  // allocating the length it claims first.
  py::bytes head = self.attr("read")(8);
  if (py::len(head) != 8) refuse("truncated reply");
  unsigned long long n = 0;
  std::string h = head;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(h[i]);
  py::bytes data = self.attr("read")(py::int_(n));
  if (static_cast<unsigned long long>(py::len(data)) != n) refuse("truncated reply");
  self.attr("append")(data);
}

void op_stop(py::object self) {
  if (py::len(Load{self}.pending()) != 0) refuse("object left unfinished");
  py_unpickler().attr("load_stop")(self);
}

// ----- globals -----

py::object find_class(py::object self, py::str module, py::str global) {
  std::string mod = module, nm = global;
  // Protocols 0-2 name the built-ins module by its old name.
  if (mod == "__builtin__") mod = "builtins";
  std::string key = mod + " " + nm;
  py::str k(key);
  if (g_wrapped->contains(k)) return (*g_wrapped)[k];
  Role role;
  if (g_allowed->contains(k)) {
    role = static_cast<Role>(py::cast<int>((*g_allowed)[k]));
  } else if (mod == "pandas._libs.tslibs.offsets") {
    role = Role::kCall;  // frequencies of date-time indexes: Day, Minute, ...
  } else {
    raise(pickle_mod().attr("UnpicklingError"), "refused to load " + mod + "." + nm + " from a reply: not a data type");
  }
  py::object found = py::module_::import(mod.c_str()).attr(nm.c_str());
  if (mod == "pandas._libs.tslibs.offsets") {
    py::object base = py::module_::import(mod.c_str()).attr("BaseOffset");
    if (!PyType_Check(found.ptr()) || PyObject_IsSubclass(found.ptr(), base.ptr()) != 1) {
      raise(pickle_mod().attr("UnpicklingError"), "refused to load " + mod + "." + nm + " from a reply: not a data type");
    }
  }
  auto it = g_roles.find(found.ptr());
  if (it == g_roles.end()) {
    g_roles.emplace(found.inc_ref().ptr(), role);  // kept for the life of the process
  } else if (it->second != role) {
    refuse(mod + "." + nm + " named in two roles");
  }
  return found;
}

PyObject* g_reply_class = nullptr;

// The allow-list: what each role admits, under the module paths of NumPy 1 and 2
// and of pandas 2 and 3.
void build_allow_list() {
  g_allowed = new py::dict();
  g_wrapped = new py::dict();
  auto allow = [](const std::string& mod, const char* name, Role role) {
    (*g_allowed)[py::str(mod + " " + name)] = static_cast<int>(role);
  };
  auto wrap = [](const std::string& mod, const char* name, py::cpp_function fn, Role role) {
    g_roles.emplace(fn.inc_ref().ptr(), role);
    (*g_wrapped)[py::str(mod + " " + name)] = fn;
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

  wrap("_codecs", "encode", py::cpp_function(&w_encode, py::name("encode")), Role::kCall);
  wrap("builtins", "bytes", py::cpp_function(&w_bytes, py::name("bytes")), Role::kCall);
  wrap("builtins", "bytearray", py::cpp_function(&w_bytes, py::name("bytearray")), Role::kCall);
  wrap("builtins", "getattr", py::cpp_function(&w_getattr, py::name("getattr")), Role::kCall);
  py::cpp_function zone(&w_zone_unpickle, py::name("_unpickle"));
  g_roles.emplace(zone.inc_ref().ptr(), Role::kCall);
  g_zone_unpickle = zone.ptr();
  for (const char* np : {"numpy._core", "numpy.core"}) {
    wrap(std::string(np) + ".multiarray", "_reconstruct", py::cpp_function(&w_reconstruct, py::name("_reconstruct")), Role::kMake);
    wrap(std::string(np) + ".multiarray", "scalar", py::cpp_function(&w_scalar, py::name("scalar")), Role::kCall);
    wrap(std::string(np) + ".numeric", "_frombuffer", py::cpp_function(&w_frombuffer, py::name("_frombuffer")), Role::kCall);
  }
  wrap("numpy", "dtype", py::cpp_function(&w_dtype, py::name("dtype")), Role::kMake);
  wrap("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked",
       py::cpp_function(&w_unpickle_backed, py::name("__pyx_unpickle_NDArrayBacked")), Role::kMake);
  wrap("pandas._libs.internals", "_unpickle_block", py::cpp_function(&w_unpickle_block, py::name("_unpickle_block")), Role::kMake);
  wrap("pandas.core.internals.managers", "BlockManager", py::cpp_function(&w_block_manager, py::name("BlockManager")), Role::kMake);
  wrap("pandas.core.indexes.base", "_new_Index", py::cpp_function(&w_new_index, py::name("_new_Index")), Role::kMake);
  wrap("pandas.core.indexes.datetimes", "_new_DatetimeIndex",
       py::cpp_function(&w_new_datetime_index, py::name("_new_DatetimeIndex")), Role::kMake);
  wrap("pandas.core.indexes.timedeltas", "_new_TimedeltaIndex",
       py::cpp_function(&w_new_timedelta_index, py::name("_new_TimedeltaIndex")), Role::kMake);
  wrap("pandas.core.indexes.interval", "_new_IntervalIndex",
       py::cpp_function(&w_new_interval_index, py::name("_new_IntervalIndex")), Role::kMake);
  wrap("pyarrow.lib", "py_buffer", py::cpp_function(&w_py_buffer, py::name("py_buffer")), Role::kCall);
  wrap("pyarrow.lib", "_restore_array", py::cpp_function(&w_restore_array, py::name("_restore_array")), Role::kCall);
}

// The reply unpickler: pickle's own opcode loop with the opcodes that call, create
// or fill objects replaced by the checked ones above.
py::object make_reply_class() {
  py::object base = py::reinterpret_borrow<py::object>(py_unpickler());
  // A copy: pickle's own table stays as it is.
  py::dict dispatch = base.attr("dispatch").attr("copy")();
  auto set = [&](const char* opcode, py::cpp_function fn) {
    dispatch[py::int_(static_cast<unsigned char>(py::bytes(pickle_mod().attr(opcode)).cast<std::string>()[0]))] = fn;
  };
  set("REDUCE", py::cpp_function(&op_reduce));
  set("NEWOBJ", py::cpp_function(&op_newobj));
  set("BUILD", py::cpp_function(&op_build));
  set("STOP", py::cpp_function(&op_stop));
  set("BYTEARRAY8", py::cpp_function(&op_bytearray8));
  for (const char* op : {"NEWOBJ_EX", "INST", "OBJ", "EXT1", "EXT2", "EXT4", "PERSID", "BINPERSID", "NEXT_BUFFER",
                         "READONLY_BUFFER"}) {
    set(op, py::cpp_function(&op_refused));
  }
  py::dict ns;
  ns["__module__"] = "orbisk.mod.talvo.utils.tlrpc";
  ns["dispatch"] = dispatch;
  ns["find_class"] = bind_as_method(py::cpp_function(&find_class, py::name("find_class"), py::arg("self"),
                                                     py::arg("module"), py::arg("name")));
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  return type("_ReplyUnpickler", py::make_tuple(base), ns);
}

// pickle's opcode loop, run here for the opcodes that plain data is made of (text,
// numbers, byte strings, containers, the memo) and handing every other opcode to
// the unpickler's table, whose entries read through the same cursor.  The data
// is one byte string in memory; every length is checked against what is left.
struct Cursor {
  py::bytes owner;
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;

  const char* take(std::size_t n) {
    if (n > size - pos) raise(pickle_mod().attr("UnpicklingError"), "pickle data was truncated");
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

[[noreturn]] void truncated_stack() { raise(pickle_mod().attr("UnpicklingError"), "unpickling stack underflow"); }

py::object fast_load(py::object self, py::bytes data) {
  auto cur = std::make_shared<Cursor>();
  cur->owner = data;
  char* buffer = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) < 0) throw py::error_already_set();
  cur->data = buffer;
  cur->size = static_cast<std::size_t>(length);
  // What the table's entries read through.
  self.attr("read") = py::cpp_function([cur](py::object n) {
    Py_ssize_t want = n.is_none() ? static_cast<Py_ssize_t>(cur->size - cur->pos) : n.cast<Py_ssize_t>();
    if (want < 0) want = static_cast<Py_ssize_t>(cur->size - cur->pos);
    std::size_t got = std::min(static_cast<std::size_t>(want), cur->size - cur->pos);
    return py::bytes(cur->take(got), got);
  }, py::arg("n") = py::none());
  self.attr("readline") = py::cpp_function([cur]() {
    const char* start = cur->data + cur->pos;
    const void* nl = std::memchr(start, '\n', cur->size - cur->pos);
    std::size_t n = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : cur->size - cur->pos;
    return py::bytes(cur->take(n), n);
  });
  self.attr("readinto") = py::cpp_function([cur](py::object buf) -> std::size_t {
    py::buffer_info info = py::buffer(buf).request(true);
    std::size_t n = std::min(static_cast<std::size_t>(info.size * info.itemsize), cur->size - cur->pos);
    std::memcpy(info.ptr, cur->take(n), n);
    return n;
  });
  py::list metastack;
  py::list stack;
  py::dict memo = self.attr("memo");
  py::dict dispatch = self.attr("dispatch");
  self.attr("metastack") = metastack;
  auto use_stack = [&](py::list fresh) {
    stack = fresh;
    self.attr("stack") = stack;
    self.attr("append") = stack.attr("append");
  };
  use_stack(py::list());
  self.attr("proto") = 0;
  auto push = [&](PyObject* obj) {  // steals `obj`
    if (obj == nullptr) throw py::error_already_set();
    int r = PyList_Append(stack.ptr(), obj);
    Py_DECREF(obj);
    if (r < 0) throw py::error_already_set();
  };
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
    if (n == 0) raise(pickle_mod().attr("UnpicklingError"), "could not find MARK");
    py::list outer = py::reinterpret_borrow<py::list>(PyList_GET_ITEM(metastack.ptr(), n - 1));
    if (PyList_SetSlice(metastack.ptr(), n - 1, n, nullptr) < 0) throw py::error_already_set();
    use_stack(outer);
    return items;
  };
  auto memo_get = [&](std::uint64_t key) {
    PyObject* k = PyLong_FromUnsignedLongLong(key);
    if (k == nullptr) throw py::error_already_set();
    PyObject* v = PyDict_GetItemWithError(memo.ptr(), k);
    Py_DECREF(k);
    if (v == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      raise(pickle_mod().attr("UnpicklingError"), "Memo value not found at index " + std::to_string(key));
    }
    Py_INCREF(v);
    push(v);
  };
  auto memo_put = [&](std::uint64_t key) {
    PyObject* k = PyLong_FromUnsignedLongLong(key);
    if (k == nullptr) throw py::error_already_set();
    int r = PyDict_SetItem(memo.ptr(), k, top());
    Py_DECREF(k);
    if (r < 0) throw py::error_already_set();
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
    push(PyUnicode_DecodeUTF8(at, static_cast<Py_ssize_t>(n), "surrogatepass"));
  };
  auto raw_bytes = [&](std::size_t n) {
    const char* at = cur->take(n);
    push(PyBytes_FromStringAndSize(at, static_cast<Py_ssize_t>(n)));
  };
  auto tuple_of = [&](Py_ssize_t n) {
    Py_ssize_t have = PyList_GET_SIZE(stack.ptr());
    if (have < n) truncated_stack();
    PyObject* t = PyList_GetSlice(stack.ptr(), have - n, have);
    if (t == nullptr) throw py::error_already_set();
    PyObject* tuple = PyList_AsTuple(t);
    Py_DECREF(t);
    if (tuple == nullptr) throw py::error_already_set();
    if (PyList_SetSlice(stack.ptr(), have - n, have, nullptr) < 0) {
      Py_DECREF(tuple);
      throw py::error_already_set();
    }
    push(tuple);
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
        self.attr("proto") = static_cast<int>(proto);
        break;
      }
      case 0x95: cur->take(8); break;  // FRAME: the whole pickle is in memory already
      case '.': {                      // STOP
        if (py::len(Load{self}.pending()) != 0) refuse("object left unfinished");
        return pop();
      }
      case '(': {  // MARK
        metastack.append(stack);
        use_stack(py::list());
        break;
      }
      case ']': push(PyList_New(0)); break;
      case '}': push(PyDict_New()); break;
      case ')': push(PyTuple_New(0)); break;
      case 'N': Py_INCREF(Py_None); push(Py_None); break;
      case 0x88: Py_INCREF(Py_True); push(Py_True); break;
      case 0x89: Py_INCREF(Py_False); push(Py_False); break;
      case 'J': push(PyLong_FromLong(static_cast<std::int32_t>(static_cast<std::uint32_t>(cur->little(4))))); break;
      case 'K': push(PyLong_FromLong(cur->byte())); break;
      case 'M': push(PyLong_FromLong(static_cast<long>(cur->little(2)))); break;
      case 'G': {  // BINFLOAT, big-endian
        const unsigned char* p = reinterpret_cast<const unsigned char*>(cur->take(8));
#if PY_VERSION_HEX >= 0x030B0000
        double v = PyFloat_Unpack8(reinterpret_cast<const char*>(p), 0);
#else
        double v = _PyFloat_Unpack8(p, 0);
#endif
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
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
        for (Py_ssize_t i = 0; i < n; i += 2) {
          if (PyDict_SetItem(target, PyList_GET_ITEM(items.ptr(), i), PyList_GET_ITEM(items.ptr(), i + 1)) < 0) {
            throw py::error_already_set();
          }
        }
        break;
      }
      case 't': {  // TUPLE
        py::list items = pop_mark();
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
      case '2': Py_INCREF(top()); push(top()); break;  // DUP
      case 'R': op_reduce(self); break;
      case 'b': op_build(self); break;
      case 0x81: op_newobj(self); break;
      default: {
        // Everything else through the table (refused opcodes included), which
        // reads through the cursor and may replace the stack.
        PyObject* entry = PyDict_GetItemWithError(dispatch.ptr(), py::int_(op).ptr());
        if (entry == nullptr) {
          if (PyErr_Occurred()) throw py::error_already_set();
          raise(pickle_mod().attr("UnpicklingError"), "invalid load key, '\\x" + [&] {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", op);
            return std::string(hex);
          }() + "'.");
        }
        py::reinterpret_borrow<py::object>(entry)(self);
        stack = self.attr("stack");
        metastack = self.attr("metastack");
        break;
      }
    }
  }
}

// pickle's opcode loop reports damaged data with whatever error it meets (ValueError,
// EOFError, IndexError, ...); a reply's caller gets the unpickling error.
template <typename Fn>
py::object as_unpickling_error(Fn&& fn) {
  try {
    return fn();
  } catch (py::error_already_set& e) {
    py::handle unpickling = pickle_mod().attr("UnpicklingError");
    if (e.matches(unpickling) || e.matches(api_exception()) || e.matches(PyExc_MemoryError) ||
        !e.matches(PyExc_Exception)) {
      throw;
    }
    std::string text = std::string("malformed reply: ") + Py_TYPE(e.value().ptr())->tp_name + ": " +
                       py::str(e.value()).cast<std::string>();
    raise(unpickling, text);
  }
}

py::object load_reply(py::handle data) {
  py::object loader = py::handle(g_reply_class)(io_mod().attr("BytesIO")(py::bytes("")));
  loader.attr("_made") = py::dict();
  loader.attr("_pending") = py::set();
  PyObject* outer = t_loader;
  t_loader = loader.ptr();
  try {
    py::object result = fast_load(loader, py::reinterpret_borrow<py::bytes>(data));
    t_loader = outer;
    loader.attr("_made") = py::none();
    return result;
  } catch (...) {
    t_loader = outer;
    loader.attr("_made") = py::none();
    throw;
  }
}

// The outer layer is one byte string; protocols 0-2 spell it through _codecs.encode
// and bytes, given here as their checked stand-ins.  Nothing else resolves.
PyObject* g_payload_class = nullptr;

py::object payload_find_class(py::object self, py::str module, py::str global) {
  std::string mod = module, nm = global;
  if (mod == "__builtin__") mod = "builtins";
  if ((mod == "_codecs" && nm == "encode") || (mod == "builtins" && nm == "bytes")) {
    return (*g_wrapped)[py::str(mod + " " + nm)];
  }
  raise(pickle_mod().attr("UnpicklingError"), "refused to load " + mod + "." + nm + " from a reply: not a data type");
}

py::object load_payload(py::handle data) {
  py::object stream = io_mod().attr("BytesIO")(data);
  return py::handle(g_payload_class)(stream).attr("load")();
}
// ---------------------------------------------------------------------------
// Files in the user's root directory: UTF-8 text whatever the locale.

constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

py::object read_token_file(py::handle path) {
  // A FIFO or device in place of the token file is refused, never waited on;
  // nothing is trimmed: the content is the token.
  py::bytes raw = read_regular_file(path, kMaxTokenFileBytes);
  return raw.attr("decode")("utf-8");
}

// A token file that cannot be read (too large, not a file, not UTF-8 text) is a
// login that has not happened: the client starts logged out, and the reason
// follows the logged-out error when the client is used.
constexpr const char* kTokenFileError = "_token_file_error";

py::object read_token_or_none(py::handle self, py::handle path) {
  try {
    return read_token_file(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
    py::object reason = e.value();
    PyException_SetTraceback(reason.ptr(), Py_None);
    self.attr(kTokenFileError) = reason;
    return py::none();
  }
}

[[noreturn]] void throw_logged_out(py::handle self) {
  py::object exc = api_exception()(py::str(kLoggedOut));
  py::object reason = py::getattr(self, kTokenFileError, py::none());
  if (!reason.is_none()) PyException_SetCause(exc.ptr(), reason.inc_ref().ptr());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

void forget_token_file_error(py::handle self) {
  if (PyObject_HasAttrString(self.ptr(), kTokenFileError)) py::delattr(self, kTokenFileError);
}

// The peer's own words with every echo of a secret of the request replaced: a
// refusal that quotes the request must not carry the password on in the
// exception's text, arguments or traceback.
py::object without_secrets(py::handle value, const std::vector<py::str>& secrets, int depth = 0) {
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v)) {
    py::object text = py::reinterpret_borrow<py::object>(value);
    for (const py::str& secret : secrets) text = text.attr("replace")(secret, "***");
    return text;
  }
  if (depth > 200) return py::str("***");  // deeper than any reply: nothing of it is kept
  if (PyDict_Check(v)) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      out[without_secrets(item.first, secrets, depth + 1)] = without_secrets(item.second, secrets, depth + 1);
    }
    return out;
  }
  if (PyList_Check(v) || PyTuple_Check(v)) {
    py::list out;
    for (py::handle item : value) out.append(without_secrets(item, secrets, depth + 1));
    if (PyTuple_Check(v)) return py::tuple(out);
    return out;
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::bytes utf8_of(py::handle text, py::handle path) {
  if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, "expected text for " + py::str(path).cast<std::string>());
  return text.attr("encode")("utf-8");
}

// The notice text of a login or refresh reply, encoded, or None when it has none.
py::object notice_bytes(py::handle self, py::handle data) {
  if (!PyDict_Check(data.ptr()) || !data.contains("notice")) return py::none();
  py::object notice = data["notice"];
  if (notice.is_none()) return py::none();
  return utf8_of(py::str(notice), self.attr("_notice_file"));
}

void write_bytes(py::handle path, py::handle content, bool is_private) {
  replace_file(path, py::bytes(py::reinterpret_borrow<py::object>(content)).cast<std::string_view>(),
               is_private ? 0600 : 0666, is_private);
}

// ---------------------------------------------------------------------------
// One HTTP exchange, bounded: a wall-clock budget for connecting, the headers and
// the body together, a cap on the body, compressed or not, and redirects only
// within the origin that the request was addressed to.

constexpr double kDefaultExchangeBudget = 60.0;
constexpr long long kDefaultMaxBodyBytes = 256LL << 20;
constexpr long long kDefaultMaxInflatedBytes = 512LL << 20;
constexpr std::size_t kReadChunk = 64 * 1024;

struct Limits {
  double budget;
  long long max_body;
  long long max_inflated;
};

Limits limits_of(py::handle self) {
  auto number = [&](const char* name) {
    py::object v = self.attr(name);
    if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) || !(v > py::int_(0))) {
      raise(PyExc_ValueError, std::string(name) + " must be a positive number");
    }
    return v;
  };
  return Limits{number("exchange_budget").cast<double>(), number("max_body_bytes").cast<long long>(),
                number("max_inflated_bytes").cast<long long>()};
}

Imported monotonic("time", "monotonic");
Imported urlsplit("urllib.parse", "urlsplit");
Imported urljoin("urllib.parse", "urljoin");
Imported requests_exceptions("requests.exceptions");
Imported urllib3_exceptions("urllib3.exceptions");

double now() { return monotonic()().cast<double>(); }

[[noreturn]] void over_budget(const Limits& lim) {
  std::ostringstream text;
  text << "the service did not answer within the exchange budget of " << lim.budget << " seconds";
  throw_api(py::str(text.str()));
}

py::tuple origin_of(py::handle url) {
  py::object parts = urlsplit()(url);
  py::object scheme = parts.attr("scheme").attr("lower")();
  py::object host = parts.attr("hostname");
  py::object port = parts.attr("port");
  if (port.is_none()) port = py::int_(scheme.equal(py::str("https")) ? 443 : 80);
  return py::make_tuple(scheme, host, port);
}

// The response hook sees each reply before requests follows it: a redirect that
// leaves the origin (another host or port, or https to http) would resend the
// body, which may carry the password, so it ends the exchange.
py::cpp_function redirect_guard(py::object url) {
  py::tuple origin = origin_of(url);
  return py::cpp_function([origin](py::object response, py::args, py::kwargs) -> py::object {
    if (!truthy(response.attr("is_redirect"))) return py::none();
    py::object target = urljoin()(response.attr("url"), response.attr("headers")["location"]);
    if (!origin_of(target).equal(origin)) {
      response.attr("close")();
      throw_api(py::str("refused a redirect to another origin: {}").format(target));
    }
    // Its body is not read: requests would read it without bound.
    response.attr("_content") = py::bytes("");
    response.attr("_content_consumed") = true;
    return py::none();
  });
}

bool gzip_like(const std::string& encoding) { return encoding == "gzip" || encoding == "x-gzip"; }

// Reads the body under the budget and the cap; Content-Encoding gzip and deflate
// are inflated here with the same cap, so a compression bomb stops at the cap.
py::bytes read_body(py::handle response, const Limits& lim, double deadline) {
  py::object headers = response.attr("headers");
  py::object length = headers.attr("get")("Content-Length");
  if (!length.is_none()) {
    try {
      if (py::int_(length).cast<long long>() > lim.max_body) {
        throw_api(py::str("the reply body is larger than max_body_bytes ({})").format(lim.max_body));
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
    }
  }
  std::string encoding = py::str(headers.attr("get")("Content-Encoding", "")).attr("strip")().attr("lower")().cast<std::string>();
  py::object decoder = py::none();
  bool deflate = false;
  if (gzip_like(encoding)) {
    decoder = zlib_mod().attr("decompressobj")(16 + 15);
  } else if (encoding == "deflate") {
    deflate = true;  // zlib-wrapped or raw: told by the first bytes
  } else if (!encoding.empty() && encoding != "identity") {
    throw_api(py::str("the reply uses an unsupported content encoding: {}").format(encoding));
  }
  py::object raw = response.attr("raw");
  std::string body;
  long long wire = 0;
  for (;;) {
    if (now() > deadline) over_budget(lim);
    py::bytes chunk;
    try {
      chunk = raw.attr("read1")(kReadChunk, py::arg("decode_content") = false);
    } catch (py::error_already_set& e) {
      // As requests itself reports failures while reading a body.
      if (e.matches(urllib3_exceptions().attr("ReadTimeoutError"))) {
        if (now() > deadline) over_budget(lim);
        raise(requests_exceptions().attr("ConnectionError"), py::str(e.value()).cast<std::string>());
      }
      if (e.matches(urllib3_exceptions().attr("ProtocolError"))) {
        raise(requests_exceptions().attr("ChunkedEncodingError"), py::str(e.value()).cast<std::string>());
      }
      throw;
    }
    std::string_view piece = chunk;
    if (piece.empty()) break;
    wire += static_cast<long long>(piece.size());
    if (wire > lim.max_body) throw_api(py::str("the reply body is larger than max_body_bytes ({})").format(lim.max_body));
    if (deflate && decoder.is_none()) {
      unsigned char b0 = piece[0];
      decoder = zlib_mod().attr("decompressobj")((b0 & 0x0f) == 8 ? 15 : -15);
    }
    if (decoder.is_none()) {
      body.append(piece);
      continue;
    }
    long long room = lim.max_body + 1 - static_cast<long long>(body.size());
    std::string out = py::bytes(decoder.attr("decompress")(chunk, room)).cast<std::string>();
    body.append(out);
    if (static_cast<long long>(body.size()) > lim.max_body) {
      throw_api(py::str("the reply body inflates beyond max_body_bytes ({})").format(lim.max_body));
    }
  }
  if (!decoder.is_none()) {
    long long room = lim.max_body + 1 - static_cast<long long>(body.size());
    body.append(py::bytes(decoder.attr("decompress")(py::bytes(""), room)).cast<std::string>());
    if (static_cast<long long>(body.size()) > lim.max_body) {
      throw_api(py::str("the reply body inflates beyond max_body_bytes ({})").format(lim.max_body));
    }
    if (!truthy(decoder.attr("eof"))) raise(requests_exceptions().attr("ContentDecodingError"), "truncated compressed body");
  }
  return py::bytes(body);
}

// Connections that the exchange running on this thread opened: a watchdog shuts
// them at the end of the budget, so neither trickled headers nor a trickled body
// outlast it (requests' own time-out bounds each wait, not the whole).
thread_local PyObject* t_connections = nullptr;
PyObject* g_watched_pools = nullptr;  // {"http": pool class, "https": pool class}
Imported socket_cls("socket", "socket");
Imported timer_cls("threading", "Timer");
Imported session_cls("requests", "Session");
Imported adapter_cls("requests.adapters", "HTTPAdapter");

py::object watched_get_conn(py::handle base, py::object self, py::args args, py::kwargs kwargs) {
  py::object conn = base.attr("_get_conn")(self, *args, **kwargs);
  if (t_connections != nullptr) PyList_Append(t_connections, conn.ptr());
  return conn;
}

void make_watched_pools() {
  py::module_ pools = py::module_::import("urllib3.connectionpool");
  py::dict classes;
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  for (const char* scheme : {"http", "https"}) {
    py::object base = pools.attr(std::string(scheme) == "http" ? "HTTPConnectionPool" : "HTTPSConnectionPool");
    py::dict ns;
    ns["__module__"] = "orbisk.mod.talvo.utils.tlrpc";
    ns["_get_conn"] = bind_as_method(py::cpp_function(
        [base](py::object self, py::args args, py::kwargs kwargs) { return watched_get_conn(base, self, args, kwargs); },
        py::name("_get_conn")));
    classes[scheme] = type(std::string("_Watched") + (std::string(scheme) == "http" ? "HTTP" : "HTTPS") + "Pool",
                           py::make_tuple(base), ns);
  }
  g_watched_pools = classes.release().ptr();
}

// Sends one request and returns the response with its body read (`content`).
py::object exchange(const Limits& lim, py::object method, py::object url, py::dict options, py::object timeout) {
  double start = now();
  double deadline = start + lim.budget;
  py::object per_wait = timeout;
  if (!PyBool_Check(timeout.ptr()) && (PyLong_Check(timeout.ptr()) || PyFloat_Check(timeout.ptr()))) {
    per_wait = py::float_(std::min(timeout.cast<double>(), lim.budget));
  } else if (timeout.is_none()) {
    per_wait = py::float_(lim.budget);
  }
  py::dict hooks;
  hooks["response"] = redirect_guard(url);
  options["timeout"] = per_wait;
  options["stream"] = true;
  options["hooks"] = hooks;

  py::object session = session_cls()();
  py::object adapter = adapter_cls()();
  adapter.attr("poolmanager").attr("pool_classes_by_scheme") = py::handle(g_watched_pools).attr("copy")();
  session.attr("mount")("http://", adapter);
  session.attr("mount")("https://", adapter);
  py::list connections;
  auto expired = std::make_shared<bool>(false);
  py::object watchdog = timer_cls()(lim.budget, py::cpp_function([connections, expired]() {
    *expired = true;
    for (py::handle conn : connections) {
      py::object sock = py::getattr(conn, "sock", py::none());
      if (sock.is_none()) continue;
      try {
        socket_cls().attr("shutdown")(sock, 2);  // SHUT_RDWR; the reader wakes at once
      } catch (py::error_already_set&) {
      }
    }
  }));
  watchdog.attr("daemon") = true;
  PyObject* outer = t_connections;
  t_connections = connections.ptr();
  watchdog.attr("start")();
  auto finish = [&]() {
    t_connections = outer;
    watchdog.attr("cancel")();
    session.attr("close")();
  };
  try {
    py::object response = session.attr("request")(method, url, **options);
    t_connections = outer;
    try {
      py::bytes body = read_body(response, lim, deadline);
      response.attr("_content") = body;
      response.attr("_content_consumed") = true;
      response.attr("close")();
    } catch (...) {
      response.attr("close")();
      throw;
    }
    finish();
    return response;
  } catch (py::error_already_set& e) {
    finish();
    if (*expired && !e.matches(api_exception())) over_budget(lim);
    throw;
  } catch (...) {
    finish();
    throw;
  }
}

// A failure must not carry the request with it: requests' exceptions hold the
// prepared request (headers with the token, the body with the passport), and a
// traceback holds the frames that built it.  The same exception goes on with
// neither.
void strip_exception(py::handle exc, int depth) {
  if (depth > 8 || !PyExceptionInstance_Check(exc.ptr())) return;
  PyException_SetTraceback(exc.ptr(), Py_None);
  PyException_SetContext(exc.ptr(), nullptr);
  // The client's own errors name their reason as the cause (a token file that
  // could not be read): it stays, stripped the same way.
  PyObject* cause = PyException_GetCause(exc.ptr());
  if (cause != nullptr && PyObject_IsInstance(exc.ptr(), api_exception().ptr()) == 1) {
    strip_exception(cause, depth + 1);
    Py_DECREF(cause);
  } else {
    Py_XDECREF(cause);
    PyErr_Clear();
    PyException_SetCause(exc.ptr(), nullptr);
  }
  for (const char* name : {"request", "response"}) {
    if (PyObject_HasAttrString(exc.ptr(), name) && PyObject_SetAttrString(exc.ptr(), name, Py_None) < 0) PyErr_Clear();
  }
  py::object args = exc.attr("args");
  for (py::handle a : args) strip_exception(a, depth + 1);
  if (PyObject_HasAttrString(exc.ptr(), "reason")) strip_exception(exc.attr("reason"), depth + 1);
}

template <typename Fn>
auto without_request(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (py::error_already_set& e) {
    py::object type = e.type(), value = e.value();
    strip_exception(value, 0);
    e.restore();
    PyErr_Clear();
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
  py::object url = self.attr("_compose_url")("login");
  try {
    return without_request([&]() -> py::object {
      py::dict body;
      body["passport"] = passport;
      body["action"] = action;
      py::dict options;
      options["json"] = body;
      py::object reply = exchange(lim, py::str("POST"), url, options, py::int_(kLoginTimeoutSeconds));
      return reply.attr("json")();
    });
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) && PyObject_HasAttrString(e.value().ptr(), "doc")) {
      e.value().attr("doc") = without_secrets(e.value().attr("doc"), secrets);
    }
    throw;
  }
}

bool accepted(py::handle reply) {
  return py::object(reply["meta"]["code"]).equal(py::int_(200));
}

void forget_working_token() { py::handle(g_token_memo).attr("cache_clear")(); }

// ---------------------------------------------------------------------------
// Operations of APIClient.

void init(py::object self, py::object encoding, py::object base_url) {
  self.attr("encoding") = encoding;
  self.attr("base_url") = truthy(base_url) ? base_url : py::type::of(self).attr("base_url");
  py::object root = setting_mod().attr("ROOT_PATH");
  py::object token_file = os_path().attr("join")(root, "auth");
  self.attr("_token_file") = token_file;
  self.attr("_refresh_token") =
      truthy(os_path().attr("exists")(token_file)) ? read_token_or_none(self, token_file) : py::none();
  self.attr("_notice_file") = os_path().attr("join")(root, "notice");
}

// Undecorated: the module wraps it in the class-wide time-limited memo.
py::object get_token(py::object self) {
  py::object passport = self.attr("_refresh_token");
  if (passport.is_none()) throw_logged_out(self);
  py::object reply = post_login(self, passport, "refresh", {py::str(passport)});
  if (!accepted(reply)) throw_api(py::str(kRefreshRefused));
  py::object data = reply["data"];
  py::object token = data["token"];
  py::object notice = notice_bytes(self, data);  // what can fail comes first
  self.attr("_refresh_token") = token;
  if (!notice.is_none()) write_bytes(self.attr("_notice_file"), notice, false);
  return token;
}

py::object login(py::object self, py::object username, py::object password) {
  // The passport carries the password: it goes into the request body and nowhere else.
  py::object passport = b64encode()(pickle_mod().attr("dumps")(py::make_tuple(username, password)))
                            .attr("decode")("ascii");
  std::vector<py::str> secrets{py::str(passport)};
  if (PyUnicode_Check(password.ptr()) && PyUnicode_GET_LENGTH(password.ptr()) > 0) secrets.emplace_back(password);
  py::object reply = post_login(self, passport, "login", secrets);
  passport = py::none();
  if (!accepted(reply)) {
    py::object data = reply["data"];
    throw_api(without_secrets(truthy(data) ? data : py::object(reply["meta"]["message"]), secrets));
  }
  py::object data = reply["data"];
  py::object token = data["token"];
  if (!PyUnicode_Check(token.ptr())) raise(PyExc_TypeError, "the login reply's token is not text");
  // Everything that can fail is done before the token file is replaced, so a
  // login that has written its token never reports failure.
  py::bytes token_bytes = utf8_of(token, self.attr("_token_file"));
  py::object notice = notice_bytes(self, data);
  self.attr("_refresh_token") = token;
  forget_token_file_error(self);
  // A working token cached for the previous account must not serve the new one.
  forget_working_token();
  if (!notice.is_none()) write_bytes(self.attr("_notice_file"), notice, false);
  write_bytes(self.attr("_token_file"), token_bytes, true);
  return py::bool_(true);
}

py::object logout(py::object self) {
  forget_working_token();
  self.attr("_refresh_token") = py::none();
  forget_token_file_error(self);
  try {
    os_mod().attr("remove")(self.attr("_token_file"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
  return py::none();
}

py::object compose_url(py::object self, py::object path) { return py::object(self.attr("base_url")) + path; }

// zlib with a bounded output: a small reply cannot inflate without limit.
py::bytes inflate(py::handle payload, const Limits& lim) {
  py::object d = zlib_mod().attr("decompressobj")();
  py::bytes out = d.attr("decompress")(payload, lim.max_inflated + 1);
  if (static_cast<long long>(py::len(out)) > lim.max_inflated) {
    throw_api(py::str("the reply inflates beyond max_inflated_bytes ({})").format(lim.max_inflated));
  }
  if (!truthy(d.attr("eof"))) raise(zlib_mod().attr("error"), "Error -5 while decompressing data: incomplete or truncated stream");
  return out;
}

py::object handle_response(py::object self, py::object response) {
  py::object content = response.attr("content");
  if (!py::object(response.attr("status_code")).equal(py::int_(200))) {
    throw_api(content.attr("decode")(self.attr("encoding")));
  }
  Limits lim = limits_of(self);
  py::object payload = as_unpickling_error([&] { return load_payload(content); });
  if (!PyBytes_Check(payload.ptr())) {
    raise(pickle_mod().attr("UnpicklingError"), "the reply does not hold a byte string");
  }
  py::bytes inflated = inflate(payload, lim);
  py::int_ size(py::len(inflated));
  try {
    // Every MessagePack item takes at least one byte: no length may claim more.
    return msgpack_mod().attr("unpackb")(inflated, py::arg("raw") = false,
                                         py::arg("max_str_len") = size, py::arg("max_bin_len") = size,
                                         py::arg("max_array_len") = size, py::arg("max_map_len") = size,
                                         py::arg("max_ext_len") = size);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  // Not one MessagePack object: a pickle (frames arrive this way).
  return as_unpickling_error([&] { return load_reply(inflated); });
}

py::object request(py::object self, py::object method, py::object path, py::object headers,
                   py::object timeout, py::object timeout_retry, py::kwargs kwargs) {
  return without_request([&]() -> py::object {
    py::object url = self.attr("_compose_url")(path);
    py::dict all_headers;
    all_headers["serialize-type"] = "0";
    all_headers["x-consumer-sdk-version"] = package().attr("__version__");
    all_headers["Authorization"] = py::str("Bearer {}").format(self.attr("_get_token")());
    all_headers.attr("update")(headers);
    py::object body = pickle_mod().attr("dumps")(kwargs);
    py::object verb = method.attr("upper")();
    Limits lim = limits_of(self);
    auto send = [&]() {
      py::dict options;
      options["headers"] = all_headers;
      options["data"] = body;
      return exchange(lim, verb, url, options, timeout);
    };
    py::object tries = timeout_retry;
    while (tries > py::int_(0)) {
      py::object response;
      try {
        response = send();
      } catch (py::error_already_set& e) {
        if (!e.matches(read_timeout())) throw;
        tries = tries - py::int_(1);
        continue;
      }
      return self.attr("_handle_response")(response);
    }
    return self.attr("_handle_response")(send());
  });
}

py::object get_call(py::object self, py::str func) {
  // Private and special names are never remote calls: hasattr, copy and display
  // probing must see an ordinary missing attribute.
  if (truthy(func.attr("startswith")("_"))) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                 Py_TYPE(self.ptr())->tp_name, func.ptr());
    throw py::error_already_set();
  }
  py::object table = self.attr("request_methods");
  if (!table.contains(func)) throw_api(py::str("该方法(%s)暂不支持.").attr("__mod__")(func));
  py::dict row = table[func];
  return partial()(self.attr("_request"), **row);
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

PYBIND11_MODULE(tlrpc, m) {
  orbisk::guard_old_pickle_protocols();
  using namespace orbisk;
  m.doc() = "Client of the platform's SDK web service.";
  setting_mod();  // the settings are part of this module's start

  build_allow_list();
  make_watched_pools();
  g_reply_class = make_reply_class().release().ptr();
  {
    py::dict ns;
    ns["__module__"] = "orbisk.mod.talvo.utils.tlrpc";
    ns["find_class"] = bind_as_method(py::cpp_function(&payload_find_class, py::name("find_class"), py::arg("self"),
                                                       py::arg("module"), py::arg("name")));
    // A copy: pickle's own table stays as it is.
    py::dict dispatch = py_unpickler().attr("dispatch").attr("copy")();
    dispatch[py::int_(0x96)] = py::cpp_function(&op_bytearray8);  // BYTEARRAY8
    ns["dispatch"] = dispatch;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    // pickle's own opcode loop: it reads a byte string's claimed length from the
    // data rather than allocating it first.
    g_payload_class = type("_PayloadUnpickler", py::make_tuple(py_unpickler()), ns).release().ptr();
  }

  py::object cls = new_heap_class(m, "APIClient", py::make_tuple(py::module_::import("builtins").attr("object")),
                                  "Client of the platform's SDK service; a call name read as an "
                                  "attribute gives the remote call.");
  cls.attr("base_url") = os_mod().attr("environ").attr("get")("ORBISK_URL", kDefaultBaseUrl);
  cls.attr("request_methods") = call_table();
  // Limits of one exchange; a caller may set them on the class or on a client.
  cls.attr("exchange_budget") = kDefaultExchangeBudget;
  cls.attr("max_body_bytes") = kDefaultMaxBodyBytes;
  cls.attr("max_inflated_bytes") = kDefaultMaxInflatedBytes;
  cls.attr("__init__") = bind_as_method(py::cpp_function(
      &init, py::name("init"), py::arg("self"), py::arg("encoding") = "utf-8", py::arg("base_url") = py::none()));
  py::object ttl_cache = py::module_::import("cachetools.func").attr("ttl_cache");
  py::object memo = ttl_cache(py::arg("maxsize") = 1, py::arg("ttl") = kTokenTtlSeconds)(
      py::cpp_function(&get_token, py::name("_get_token"), py::arg("self"),
                       "A working token: the cached one, else one obtained by a refresh."));
  g_token_memo = memo.inc_ref().ptr();
  cls.attr("_get_token") = memo;
  cls.attr("login") = bind_as_method(py::cpp_function(&login, py::name("login"), py::arg("self"),
                                                      py::arg("username"), py::arg("password"),
                                                      "Logs in and keeps the token in the token file."));
  cls.attr("logout") = bind_as_method(py::cpp_function(&logout, py::name("logout"), py::arg("self"),
                                                       "Forgets the token and removes the token file."));
  cls.attr("_compose_url") =
      bind_as_method(py::cpp_function(&compose_url, py::name("_compose_url"), py::arg("self"), py::arg("path")));
  cls.attr("_handle_response") = bind_as_method(
      py::cpp_function(&handle_response, py::name("_handle_response"), py::arg("self"), py::arg("response")));
  cls.attr("_request") = bind_as_method(py::cpp_function(
      &request, py::name("_request"), py::arg("self"), py::arg("_method") = "POST", py::arg("_path") = "",
      py::arg("_headers") = py::dict(), py::arg("_timeout") = 10, py::arg("_timeout_retry") = 1));
  cls.attr("__getattr__") =
      bind_as_method(py::cpp_function(&get_call, py::name("__getattr__"), py::arg("self"), py::arg("func")));
  m.attr("APIClient") = cls;
  m.attr("tl_api") = cls();
}
