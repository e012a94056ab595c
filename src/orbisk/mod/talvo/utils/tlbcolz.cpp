// The dataset tree: one bcolz root directory per instrument and dataset kind
// under the data root, each guarded by a lock file beside it.  Readers open and
// read under the shared lock; creating, appending and deleting hold it exclusive.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "native/column_files.h"
#include "pybridge/bridge.h"
#include "pybridge/module.h"
#include "pybridge/context.h"
#include "pybridge/descriptors.h"
#include "pybridge/fast.h"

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
// Reading a dataset.
//
// What the library would trust blindly is checked first: the metadata (element
// type, rows per chunk, shape, sizes) and each chunk file's headers against the
// declared layout, files opened only when they are regular files (never a FIFO,
// device or link).  A plain-array dataset opened for reading is a bcolz carray
// whose chunks come from a chunk source of this module, which reads and checks
// each chunk file when the library asks for it; a table is a ctable of such
// columns.  Every read after the opening takes the dataset's shared lock again
// and first makes sure the directory is still the one opened: a dataset an
// updater replaced meanwhile is reported, never mixed with the new one.

constexpr std::size_t kMaxMetaBytes = 1 << 20;  // a metadata file larger than this is damage
constexpr Py_ssize_t kMaxColumns = 4096;         // columns of a table
constexpr std::size_t kMaxDims = 32;

Imported json_loads("json", "loads");
Imported bcolz_chunk("bcolz.carray_ext", "chunk");
Imported bcolz_carray("bcolz", "carray");
Imported bcolz_ctable("bcolz", "ctable");
Imported numpy_integer("numpy", "integer");
Imported numpy_floating("numpy", "floating");
Imported fsencode("os", "fsencode");

std::string path_bytes(py::handle path) { return fsencode()(path).cast<std::string>(); }

std::string text_of(py::handle v) { return py::str(v).cast<std::string>(); }

// Text of path bytes (undecodable bytes kept as the file system encoding does).
py::str fs_text(const std::string& bytes) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

[[noreturn]] void raise_os(int err, const std::string& why, const std::string& path) {
  // OSError(errno, text, filename) picks the subclass of the errno (FileNotFoundError, ...).
  py::object exc = py::handle(PyExc_OSError)(err, why, fs_text(path));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_text(PyObject* type, const std::string& message) {
  PyErr_SetObject(type, fs_text(message).ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_damaged(const std::string& dataset, const std::string& what) {
  raise_text(PyExc_ValueError, "dataset '" + dataset + "' is damaged: " + what);
}

[[noreturn]] void raise_objects(const std::string& dataset) {
  raise_text(PyExc_ValueError,
             "dataset '" + dataset + "' holds Python objects; only numeric and text layouts are read");
}

// What a file read failed with: ENOENT as the missing file, the rest as OSError.
[[noreturn]] void raise_read(int err, const char* why, const std::string& path) {
  raise_os(err, why ? why : std::strerror(err), path);
}

// The directory's identity: a dataset deleted and written again is another one.
std::string identity_of(const std::string& dir, int& err) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    err = errno;
    return {};
  }
  err = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::int64_t v[4] = {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                       static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
  return std::string(reinterpret_cast<const char*>(v), sizeof v);
}

py::object read_json(const std::string& path, const std::string& dataset) {
  std::string content;
  int err = 0;
  const char* why = nullptr;
  if (!read_whole(path, kMaxMetaBytes, content, err, why)) raise_read(err, why, path);
  try {
    return json_loads()(py::bytes(content));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
    raise_damaged(dataset, path + " is not readable metadata");
  }
}

// An integer of a metadata mapping (a bool is no count).
std::int64_t meta_int(py::handle mapping, const char* key, const std::string& dataset) {
  if (!PyDict_Check(mapping.ptr())) raise_damaged(dataset, "metadata is not a mapping");
  PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
  if (!v || !PyLong_Check(v) || PyBool_Check(v)) raise_damaged(dataset, std::string("metadata lacks a whole number ") + key);
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow || (n == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    raise_damaged(dataset, std::string(key) + " out of range");
  }
  return n;
}

py::object meta_item(py::handle mapping, const char* key, const std::string& dataset) {
  if (!PyDict_Check(mapping.ptr())) raise_damaged(dataset, "metadata is not a mapping");
  PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
  if (!v) raise_damaged(dataset, std::string("metadata lacks ") + key);
  return py::reinterpret_borrow<py::object>(v);
}

// Bytes per item as Blosc stores them: text by its character (bcolz's rule).
int blosc_typesize(py::handle base) {
  const char kind = get(base, "kind").cast<std::string>()[0];
  if (kind == 'S') return 1;
  if (kind == 'U') return 4;
  return get(base, "itemsize").cast<int>();
}

// A column's checked metadata.
struct ColumnMeta {
  std::vector<std::int64_t> shape;
  py::object base;     // element type
  py::object atom;     // one row: the element type with the trailing dimensions
  py::object cparams;  // bcolz compression parameters
  py::object dflt;
  std::int64_t expectedlen = 0, cbytes = 0;
  ColumnLayout layout;
  int typesize = 0;
};

ColumnMeta read_column_meta(const std::string& coldir, const std::string& dataset) {
  ColumnMeta m;
  py::object sizes = read_json(coldir + "/meta/sizes", dataset);
  py::object storage = read_json(coldir + "/meta/storage", dataset);
  py::object shape = meta_item(sizes, "shape", dataset);
  if (!PyList_Check(shape.ptr()) || PyList_GET_SIZE(shape.ptr()) < 1 ||
      static_cast<std::size_t>(PyList_GET_SIZE(shape.ptr())) > kMaxDims) {
    raise_damaged(dataset, "shape is not a list of dimensions");
  }
  for (py::handle d : shape) {
    if (!PyLong_Check(d.ptr()) || PyBool_Check(d.ptr())) raise_damaged(dataset, "shape holds a value that is no count");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(d.ptr(), &overflow);
    if (overflow || v < 0) raise_damaged(dataset, "shape declares " + text_of(shape));
    m.shape.push_back(v);
  }
  m.layout.rows = m.shape[0];
  m.layout.nbytes = meta_int(sizes, "nbytes", dataset);
  m.cbytes = PyDict_GetItemString(sizes.ptr(), "cbytes") ? meta_int(sizes, "cbytes", dataset) : 0;
  m.layout.chunklen = meta_int(storage, "chunklen", dataset);
  m.expectedlen = PyDict_GetItemString(storage.ptr(), "expectedlen") ? meta_int(storage, "expectedlen", dataset) : 0;
  py::object dtype_text = meta_item(storage, "dtype", dataset);
  if (!PyUnicode_Check(dtype_text.ptr())) raise_damaged(dataset, "element type is not a type name");
  try {
    m.base = np_g().attr("dtype")(dtype_text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_SyntaxError)) throw;
    raise_damaged(dataset, "unknown element type " + text_of(dtype_text));
  }
  if (truthy(get(m.base, "hasobject"))) raise_objects(dataset);
  const std::string kind = get(m.base, "kind").cast<std::string>();
  // Plain elements only: numbers, booleans, text, times.
  if (kind.size() != 1 || std::string("biufcUSMm").find(kind[0]) == std::string::npos ||
      !get(m.base, "shape").cast<py::tuple>().empty()) {
    raise_damaged(dataset, "element type " + text_of(dtype_text) + " is not read");
  }
  std::int64_t atom_items = 1;
  py::tuple dims(m.shape.size() - 1);
  for (std::size_t i = 1; i < m.shape.size(); ++i) {
    if (m.shape[i] < 1 || __builtin_mul_overflow(atom_items, m.shape[i], &atom_items) || atom_items > kMaxChunkBytes) {
      raise_damaged(dataset, "shape declares " + text_of(shape));
    }
    dims[i - 1] = py::int_(m.shape[i]);
  }
  const std::int64_t itemsize = get(m.base, "itemsize").cast<std::int64_t>();
  if (itemsize < 1 || __builtin_mul_overflow(atom_items, itemsize, &m.layout.atomsize)) {
    raise_damaged(dataset, "rows of element type " + text_of(dtype_text) + " cannot be sized");
  }
  std::string wrong = check_layout(m.layout);
  if (!wrong.empty()) raise_damaged(dataset, wrong);
  m.atom = m.shape.size() > 1 ? np_g().attr("dtype")(py::make_tuple(m.base, dims)) : m.base;
  m.typesize = blosc_typesize(m.base);
  py::object cp = meta_item(storage, "cparams", dataset);
  if (!PyDict_Check(cp.ptr())) raise_damaged(dataset, "compression parameters are not a mapping");
  py::dict kw;
  kw["clevel"] = py::int_(meta_int(cp, "clevel", dataset));
  kw["shuffle"] = py::int_(meta_int(cp, "shuffle", dataset));
  PyObject* cname = PyDict_GetItemString(cp.ptr(), "cname");
  if (cname && !PyUnicode_Check(cname)) raise_damaged(dataset, "compressor name is not text");
  kw["cname"] = cname ? py::reinterpret_borrow<py::object>(cname) : py::str("blosclz");
  kw["quantize"] = py::int_(PyDict_GetItemString(cp.ptr(), "quantize") ? meta_int(cp, "quantize", dataset) : 0);
  try {
    m.cparams = bcolz_g().attr("cparams")(**kw);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    raise_damaged(dataset, "unknown compression parameters " + text_of(cp));
  }
  PyObject* dflt = PyDict_GetItemString(storage.ptr(), "dflt");
  m.dflt = dflt && (PyLong_Check(dflt) || PyFloat_Check(dflt) || PyUnicode_Check(dflt) || PyBool_Check(dflt))
               ? py::reinterpret_borrow<py::object>(dflt)
               : py::object(py::int_(0));
  return m;
}

// ---------------------------------------------------------------------------
// Chunk source: what bcolz reads a carray's chunks from.

// The plain facts of one column, behind the chunk source's `_c` slot.
struct ColumnFacts {
  std::string coldir;    // the column's directory (bytes of the path)
  std::string dataset;   // the dataset's root directory: lock, identity, messages
  std::string identity;  // identity_of(dataset) when opened
  std::int64_t chunklen = 0, nchunks = 0, rows = 0, atomsize = 0;
  std::uint32_t nbytes = 0;
  int typesize = 0;
  char kind = 0;  // element kind and size, for reading column 0 as a number
  int itemsize = 0;
};

constexpr const char* kFactsCapsule = "orbisk.tlbcolz.column";

void free_facts(PyObject* capsule) {
  delete static_cast<ColumnFacts*>(PyCapsule_GetPointer(capsule, kFactsCapsule));
}

PyObject* chunks_class = nullptr;  // the chunk source class, set at import (kept for the process)

bool is_source(py::handle obj) {
  return chunks_class && Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(chunks_class);
}

const ColumnFacts& facts_of(py::handle source) {
  py::object c = get(source, "_c");
  auto* f = static_cast<ColumnFacts*>(PyCapsule_GetPointer(c.ptr(), kFactsCapsule));
  if (!f) throw py::error_already_set();
  return *f;
}

// Runs `body` under the dataset's shared lock, once the directory is known to be
// the one that was opened.
template <typename F>
auto while_unchanged(const ColumnFacts& f, F&& body) -> decltype(body()) {
  py::object manager = lock_g()(fs_text(f.dataset), py::arg("share") = true);
  return with_context(manager, [&]() {
    int err = 0;
    std::string now = identity_of(f.dataset, err);
    if (err != 0 || now != f.identity) {
      raise_os(ESTALE, "dataset was deleted or written anew after it was opened; open it again", f.dataset);
    }
    return body();
  });
}

// The bytes chunk `n` decompresses to: a full chunk, or the rows after the last
// full chunk (which the library writes alone).
std::uint32_t chunk_bytes(const ColumnFacts& f, std::int64_t n) {
  if (n < f.nchunks) return f.nbytes;
  return static_cast<std::uint32_t>((f.rows - f.nchunks * f.chunklen) * f.atomsize);
}

// Chunk `n`'s file, opened: only a regular file, never waiting, never a link.
std::string chunk_path(const ColumnFacts& f, std::int64_t n) {
  return f.coldir + "/data/__" + std::to_string(n) + ".blp";
}

void open_chunk(const ColumnFacts& f, const std::string& path, RegularFile& file) {
  if (file.ok()) return;
  if (file.error() == ENOENT) raise_damaged(f.dataset, "chunk file " + path + " is missing");
  raise_read(file.error(), file.why(), path);
}

// The headers of an opened chunk file, checked against the layout.
ChunkHeader chunk_header(const ColumnFacts& f, const std::string& path, RegularFile& file, std::uint32_t nbytes) {
  if (file.size() > static_cast<std::int64_t>(kChunkHead + nbytes + kBloscHeader)) {
    raise_damaged(f.dataset, "chunk file " + path + " is larger than its layout allows");
  }
  char head[kChunkHead] = {};
  const bool whole = file.size() >= static_cast<std::int64_t>(kChunkHead) && file.read_at(0, kChunkHead, head);
  ChunkHeader h;
  std::string wrong = check_chunk_head(std::string_view(head, whole ? kChunkHead : 0), file.size(), nbytes,
                                       f.typesize, h);
  if (!wrong.empty()) raise_damaged(f.dataset, "chunk file " + path + ": " + wrong);
  return h;
}

// The Blosc buffer of chunk `n` (the file without its container header), checked,
// read straight into the bytes object the library decompresses from.
py::bytes read_chunk(const ColumnFacts& f, std::int64_t n) {
  const std::uint32_t nbytes = chunk_bytes(f, n);
  const std::string path = chunk_path(f, n);
  RegularFile file(path);
  open_chunk(f, path, file);
  ChunkHeader h = chunk_header(f, path, file, nbytes);
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(h.ctbytes));
  if (!raw) throw py::error_already_set();
  py::bytes data = py::reinterpret_steal<py::bytes>(raw);
  bool read = false;
  {
    py::gil_scoped_release release;
    read = file.read_at(static_cast<std::int64_t>(kContainerHeader), h.ctbytes, PyBytes_AS_STRING(raw));
  }
  if (!read) raise_read(file.error(), file.why(), path);
  return data;
}

// A bcolz chunk over checked bytes.  The row type comes from the source's slot,
// which must still be the column's: the library copies rows by its size.
py::object make_chunk(py::handle source, py::bytes data) {
  const ColumnFacts& f = facts_of(source);
  py::object atom = get(source, "_atom");
  py::object base = np_g().attr("dtype")(atom).attr("base");
  if (get(atom, "itemsize").cast<std::int64_t>() != f.atomsize || get(base, "itemsize").cast<int>() != f.itemsize ||
      blosc_typesize(base) != f.typesize) {
    raise(PyExc_ValueError, "chunk source's row type is not the column's");
  }
  return bcolz_chunk()(data, atom, get(source, "_cparams"), py::arg("_memory") = false, py::arg("_compr") = true);
}

std::int64_t chunk_number(const ColumnFacts& f, py::handle n) {
  PyObject* index = PyNumber_Index(n.ptr());
  if (!index) throw py::error_already_set();
  long long k = PyLong_AsLongLong(index);
  Py_DECREF(index);
  if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (k < 0 || k >= f.nchunks) throw py::index_error("chunk number out of range");
  return k;
}

// Chunk `n` as a bcolz chunk (compressed), the last one asked kept.
py::object source_chunk(py::handle self, std::int64_t n, bool locked) {
  py::object cached = get(self, "_cached");
  if (PyTuple_CheckExact(cached.ptr()) && PyTuple_GET_SIZE(cached.ptr()) == 2) {
    PyObject* k = PyTuple_GET_ITEM(cached.ptr(), 0);
    if (PyLong_Check(k) && PyLong_AsLongLong(k) == n) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(cached.ptr(), 1));
    PyErr_Clear();
  }
  const ColumnFacts& f = facts_of(self);
  py::bytes data = locked ? read_chunk(f, n) : while_unchanged(f, [&]() { return read_chunk(f, n); });
  py::object chunk = make_chunk(self, data);
  set(self, "_cached", py::make_tuple(py::int_(n), chunk));
  return chunk;
}

py::object chunks_getitem(py::object self, py::object n) {
  return source_chunk(self, chunk_number(facts_of(self), n), false);
}

py::object chunks_len(py::object self) { return py::int_(facts_of(self).nchunks); }

py::object chunks_free(py::object self) {
  set(self, "_cached", py::none());
  set(self, "_decoded", py::none());
  return py::none();
}

// The bytes of `rows` rows of the column's layout held by `obj`: a C-ordered NumPy
// array at least that large, else an error (the chunk source's slots are open to
// any assignment, and no value of theirs may be read past its end).
const char* rows_of(py::handle obj, std::int64_t rows, const ColumnFacts& f) {
  if (!py::isinstance<py::array>(obj)) raise(PyExc_TypeError, "chunk source holds rows that are no array");
  py::array a = py::reinterpret_borrow<py::array>(obj);
  if (!(a.flags() & py::array::c_style) || a.nbytes() < rows * f.atomsize) {
    raise(PyExc_ValueError, "chunk source holds rows of another layout");
  }
  return static_cast<const char*>(a.data());
}

// Chunk `n` decompressed: chunklen rows (the last one decoded kept).
py::array decoded_chunk(py::handle self, std::int64_t n) {
  py::object held = get(self, "_decoded");
  if (PyTuple_CheckExact(held.ptr()) && PyTuple_GET_SIZE(held.ptr()) == 2) {
    PyObject* k = PyTuple_GET_ITEM(held.ptr(), 0);
    if (PyLong_Check(k) && PyLong_AsLongLong(k) == n) {
      py::handle rows = PyTuple_GET_ITEM(held.ptr(), 1);
      rows_of(rows, facts_of(self).chunklen, facts_of(self));
      return py::reinterpret_borrow<py::array>(rows);
    }
    PyErr_Clear();
  }
  py::object chunk = source_chunk(self, n, true);
  py::object rows = chunk[py::slice(py::none(), py::none(), py::none())];
  rows_of(rows, facts_of(self).chunklen, facts_of(self));
  set(self, "_decoded", py::make_tuple(py::int_(n), rows));
  return py::reinterpret_borrow<py::array>(rows);
}

// Column 0 of a row as a number.
double value_at(const char* p, char kind, int itemsize) {
  switch (kind) {
    case 'f':
      if (itemsize == 8) { double v; std::memcpy(&v, p, 8); return v; }
      if (itemsize == 4) { float v; std::memcpy(&v, p, 4); return v; }
      break;
    case 'i': case 'M': case 'm':
      if (itemsize == 8) { std::int64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
      if (itemsize == 4) { std::int32_t v; std::memcpy(&v, p, 4); return v; }
      if (itemsize == 2) { std::int16_t v; std::memcpy(&v, p, 2); return v; }
      if (itemsize == 1) { std::int8_t v; std::memcpy(&v, p, 1); return v; }
      break;
    case 'u': case 'b':
      if (itemsize == 8) { std::uint64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
      if (itemsize == 4) { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
      if (itemsize == 2) { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
      if (itemsize == 1) { std::uint8_t v; std::memcpy(&v, p, 1); return v; }
      break;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

bool searchable_kind(char kind, int itemsize) {
  return ((kind == 'f' && (itemsize == 4 || itemsize == 8)) ||
          ((kind == 'i' || kind == 'u' || kind == 'b' || kind == 'M' || kind == 'm') &&
           (itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8)));
}

// The time of chunk `n`'s first row: read from the few bytes that hold it where
// the chunk's coding allows, else from the chunk decompressed.
double first_time(py::handle self, const ColumnFacts& f, std::int64_t n) {
  if (f.typesize == f.itemsize && f.itemsize <= 8) {
    const std::string path = chunk_path(f, n);
    RegularFile file(path);
    open_chunk(f, path, file);
    ChunkHeader h = chunk_header(f, path, file, chunk_bytes(f, n));
    unsigned char item[8];
    if (first_item(file, h, static_cast<std::size_t>(f.typesize), item)) {
      return value_at(reinterpret_cast<const char*>(item), f.kind, f.itemsize);
    }
  }
  py::array rows = decoded_chunk(self, n);
  return value_at(static_cast<const char*>(rows.data()), f.kind, f.itemsize);
}

// Rows of `count` rows at `base` (atomsize apart) for which the test holds, from the start.
std::int64_t count_before(const char* base, std::int64_t count, std::int64_t stride, char kind, int itemsize,
                          double v, bool right) {
  std::int64_t lo = 0, hi = count;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    const double t = value_at(base + mid * stride, kind, itemsize);
    if (right ? t <= v : t < v) lo = mid + 1; else hi = mid;
  }
  return lo;
}

std::int64_t search_source(py::handle self, double v, bool right) {
  const ColumnFacts& f = facts_of(self);
  if (f.rows == 0) return 0;
  auto holds = [&](double t) { return right ? t <= v : t < v; };
  const std::int64_t full = f.rows / f.chunklen;
  const std::int64_t tail = f.rows - full * f.chunklen;
  if (tail > 0) {
    // The rows after the last full chunk were read when the dataset was opened.
    py::object left = get(self, "_leftover");
    const char* base = rows_of(left, tail, f);
    if (full == 0 || holds(value_at(base, f.kind, f.itemsize))) {
      return full * f.chunklen + count_before(base, tail, f.atomsize, f.kind, f.itemsize, v, right);
    }
  }
  return while_unchanged(f, [&]() -> std::int64_t {
    // The last full chunk whose first row passes the test holds the answer.
    std::int64_t lo = 0, hi = full;
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (holds(first_time(self, f, mid))) lo = mid + 1; else hi = mid;
    }
    if (lo == 0) return 0;
    py::array rows = decoded_chunk(self, lo - 1);
    return (lo - 1) * f.chunklen +
           count_before(static_cast<const char*>(rows.data()), f.chunklen, f.atomsize, f.kind, f.itemsize, v, right);
  });
}

// ---------------------------------------------------------------------------
// Opening.

py::object open_column(const std::string& coldir, const std::string& dataset, const std::string& identity) {
  ColumnMeta m = read_column_meta(coldir, dataset);
  auto facts = std::make_unique<ColumnFacts>();
  facts->coldir = coldir;
  facts->dataset = dataset;
  facts->identity = identity;
  facts->chunklen = m.layout.chunklen;
  facts->rows = m.layout.rows;
  facts->atomsize = m.layout.atomsize;
  facts->nchunks = full_chunks(m.layout);
  facts->nbytes = static_cast<std::uint32_t>(m.layout.chunklen * m.layout.atomsize);
  facts->typesize = m.typesize;
  facts->kind = get(m.base, "kind").cast<std::string>()[0];
  facts->itemsize = get(m.base, "itemsize").cast<int>();
  ColumnFacts* f = facts.get();
  py::capsule capsule(facts.release(), kFactsCapsule, &free_facts);
  py::object source = py::handle(chunks_class)();
  set(source, "rootdir", fs_text(coldir));
  set(source, "mode", py::str("r"));
  set(source, "_c", capsule);
  set(source, "_atom", m.atom);
  set(source, "_cparams", m.cparams);
  set(source, "_cached", py::none());
  set(source, "_decoded", py::none());
  py::object last = py::int_(0);
  set(source, "_leftover", py::none());
  if (m.layout.rows % m.layout.chunklen != 0) {
    // The rows after the last full chunk: bcolz keeps them decompressed.
    py::object chunk = make_chunk(source, read_chunk(*f, f->nchunks));
    py::object tail = chunk[py::slice(py::none(), py::none(), py::none())];
    set(source, "_leftover", tail);
    // The library keeps them in a buffer of a whole chunk.
    last = np_g().attr("zeros")(py::int_(m.layout.chunklen), py::arg("dtype") = m.atom);
    last[py::slice(py::none(), py::int_(py::len(tail)), py::none())] = tail;
  }
  py::tuple trailing(m.shape.size() - 1);
  for (std::size_t i = 1; i < m.shape.size(); ++i) trailing[i - 1] = py::int_(m.shape[i]);
  py::tuple empty_shape = py::make_tuple(py::int_(0)) + trailing;
  py::object view = bcolz_carray()(np_g().attr("empty")(empty_shape, py::arg("dtype") = m.base),
                                   py::arg("chunklen") = 1);
  py::tuple shape(m.shape.size());
  for (std::size_t i = 0; i < m.shape.size(); ++i) shape[i] = py::int_(m.shape[i]);
  // bcolz's own view() opens a carray over given chunks the same way.
  view.attr("_open_carray")(shape, m.cparams, m.base, m.dflt, py::int_(m.expectedlen), py::int_(m.cbytes),
                            py::int_(m.layout.chunklen), py::arg("xchunks") = py::make_tuple(source, last));
  view.attr("mode") = py::str("r");
  return view;
}

// The stored user attributes, when the directory holds a readable set of them.
void load_attrs(py::handle opened, const std::string& dir, const std::string& dataset) {
  std::string content;
  int err = 0;
  const char* why = nullptr;
  if (!read_whole(dir + "/__attrs__", kMaxMetaBytes, content, err, why)) {
    if (err == ENOENT) return;
    raise_read(err, why, dir + "/__attrs__");
  }
  py::object attrs;
  try {
    attrs = json_loads()(py::bytes(content));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
    raise_damaged(dataset, "user attributes are not readable");
  }
  if (!PyDict_Check(attrs.ptr())) raise_damaged(dataset, "user attributes are not a mapping");
  py::object target = get(opened, "attrs");
  for (auto item : py::reinterpret_borrow<py::dict>(attrs)) target[item.first] = item.second;
}

// One path component of a table's column list.
bool plain_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t n = PyUnicode_GetLength(name.ptr());
  if (n == 0 || n > 255) return false;
  if (PyUnicode_CompareWithASCIIString(name.ptr(), ".") == 0 || PyUnicode_CompareWithASCIIString(name.ptr(), "..") == 0) {
    return false;
  }
  return PyUnicode_FindChar(name.ptr(), '/', 0, n, 1) == -1 && PyUnicode_FindChar(name.ptr(), '\0', 0, n, 1) == -1;
}

// The dataset at `rootdir` opened for reading (a carray or a ctable), checked.
py::object open_checked(py::handle rootdir) {
  const std::string root = path_bytes(rootdir);
  const std::string dataset = root;
  int err = 0;
  std::string identity = identity_of(root, err);
  if (err != 0) raise_os(err, std::strerror(err), root);
  struct stat st;
  if (::lstat((root + "/__rootdirs__").c_str(), &st) != 0) {
    py::object view = open_column(root, dataset, identity);
    load_attrs(view, root, dataset);
    return view;
  }
  py::object roots = read_json(root + "/__rootdirs__", dataset);
  py::object names = PyDict_Check(roots.ptr()) ? meta_item(roots, "names", dataset) : py::object();
  if (!names || !PyList_Check(names.ptr()) || PyList_GET_SIZE(names.ptr()) < 1 ||
      PyList_GET_SIZE(names.ptr()) > kMaxColumns) {
    raise_damaged(dataset, "the table's column list is not a list of names");
  }
  py::list columns;
  py::object length;
  for (py::handle name : names) {
    if (!plain_name(name)) raise_damaged(dataset, "column name " + text_of(py::repr(name)) + " is not one path component");
    py::object column = open_column(root + "/" + path_bytes(name), dataset, identity);
    py::object n = py::int_(py::len(column));
    if (length && !PyObject_RichCompareBool(length.ptr(), n.ptr(), Py_EQ)) {
      raise_damaged(dataset, "the table's columns differ in length");
    }
    length = n;
    columns.append(column);
  }
  py::object table = bcolz_ctable()(columns, py::arg("names") = names);
  table.attr("mode") = py::str("r");
  load_attrs(table, root, dataset);
  return table;
}

// Every metadata file and chunk header of the dataset at `rootdir`, checked before
// the library opens it to write (or with options of its own).
void check_whole(py::handle rootdir) {
  const std::string root = path_bytes(rootdir);
  int err = 0;
  identity_of(root, err);
  if (err != 0) raise_os(err, std::strerror(err), root);
  std::vector<std::string> dirs;
  struct stat st;
  if (::lstat((root + "/__rootdirs__").c_str(), &st) == 0) {
    py::object roots = read_json(root + "/__rootdirs__", root);
    py::object names = PyDict_Check(roots.ptr()) ? meta_item(roots, "names", root) : py::object();
    if (!names || !PyList_Check(names.ptr()) || PyList_GET_SIZE(names.ptr()) > kMaxColumns) {
      raise_damaged(root, "the table's column list is not a list of names");
    }
    for (py::handle name : names) {
      if (!plain_name(name)) raise_damaged(root, "column name " + text_of(py::repr(name)) + " is not one path component");
      dirs.push_back(root + "/" + path_bytes(name));
    }
  } else {
    dirs.push_back(root);
  }
  for (const std::string& dir : dirs) {
    ColumnMeta m = read_column_meta(dir, root);
    const std::int64_t full = full_chunks(m.layout);
    for (std::int64_t n = 0; n < chunk_files(m.layout); ++n) {
      const auto nbytes = static_cast<std::uint32_t>(
          (n < full ? m.layout.chunklen : m.layout.rows - full * m.layout.chunklen) * m.layout.atomsize);
      const std::string path = dir + "/data/__" + std::to_string(n) + ".blp";
      RegularFile file(path);
      if (!file.ok()) {
        if (file.error() == ENOENT) raise_damaged(root, "chunk file " + path + " is missing");
        raise_read(file.error(), file.why(), path);
      }
      char head[kChunkHead];
      if (file.size() < static_cast<std::int64_t>(kChunkHead) || !file.read_at(0, kChunkHead, head)) {
        raise_damaged(root, "chunk file " + path + " is shorter than its headers");
      }
      ChunkHeader h;
      std::string wrong = check_chunk_head(std::string_view(head, kChunkHead), file.size(), nbytes, m.typesize, h);
      if (!wrong.empty()) raise_damaged(root, "chunk file " + path + ": " + wrong);
    }
  }
}

// ---------------------------------------------------------------------------
// Reading rows and finding times.

// The chunk source behind a dataset opened here, or a null handle.
py::handle source_of(py::handle array) {
  if (!PyObject_TypeCheck(array.ptr(), reinterpret_cast<PyTypeObject*>(bcolz_carray().ptr()))) return py::handle();
  PyObject* chunks = PyObject_GetAttrString(array.ptr(), "chunks");
  if (!chunks) {
    PyErr_Clear();
    return py::handle();
  }
  py::object held = py::reinterpret_steal<py::object>(chunks);
  // The chunk source lives as long as the carray that holds it.
  return is_source(held) ? py::handle(held.ptr()) : py::handle();
}

// A real number to compare times with; false for anything else.
bool real_value(py::handle value, double& out) {
  PyObject* v = value.ptr();
  if (PyFloat_Check(v)) {
    out = PyFloat_AS_DOUBLE(v);
    return true;
  }
  if (PyLong_Check(v) || PyObject_IsInstance(v, numpy_integer().ptr()) == 1 ||
      PyObject_IsInstance(v, numpy_floating().ptr()) == 1) {
    out = PyFloat_AsDouble(v);
    if (out == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
  if (PyErr_Occurred()) PyErr_Clear();
  return false;
}

// Bisection through the array's own indexing: row k's first value, compared as
// Python compares it.
std::int64_t search_generic(py::handle array, py::handle value, bool right) {
  Py_ssize_t n = PyObject_Length(array.ptr());
  if (n < 0) throw py::error_already_set();
  Py_ssize_t lo = 0, hi = n;
  while (lo < hi) {
    Py_ssize_t mid = lo + (hi - lo) / 2;
    py::object row = array[py::int_(mid)];
    py::object t = PySequence_Check(row.ptr()) && !PyUnicode_Check(row.ptr()) ? py::object(row[py::int_(0)]) : row;
    int r = PyObject_RichCompareBool(t.ptr(), value.ptr(), right ? Py_LE : Py_LT);
    if (r < 0) throw py::error_already_set();
    if (r) lo = mid + 1; else hi = mid;
  }
  return lo;
}

bool side_is_right(py::handle side) {
  if (PyUnicode_Check(side.ptr())) {
    if (PyUnicode_CompareWithASCIIString(side.ptr(), "right") == 0) return true;
    if (PyUnicode_CompareWithASCIIString(side.ptr(), "left") == 0) return false;
  }
  raise(PyExc_ValueError, "side must be 'left' or 'right', not " + text_of(py::repr(side)));
}

py::object searchsorted(py::object array, py::object value, py::object side) {
  const bool right = side_is_right(side);
  if (PyObject_TypeCheck(array.ptr(), reinterpret_cast<PyTypeObject*>(bcolz_ctable().ptr()))) {
    py::object names = get(array, "names");
    if (py::len(names) > 0) array = get(array, "cols")[names[py::int_(0)]];
  }
  double v = 0;
  if (real_value(value, v)) {
    if (py::handle source = source_of(array)) {
      const ColumnFacts& f = facts_of(source);
      if (searchable_kind(f.kind, f.itemsize)) return py::int_(search_source(source, v, right));
    } else if (py::isinstance<py::array>(array)) {
      py::array a = py::reinterpret_borrow<py::array>(array);
      const char kind = a.dtype().kind();
      const int itemsize = static_cast<int>(a.itemsize());
      if ((a.ndim() == 1 || (a.ndim() == 2 && a.shape(1) > 0)) && searchable_kind(kind, itemsize)) {
        return py::int_(count_before(static_cast<const char*>(a.data()), a.shape(0), a.strides(0), kind, itemsize, v,
                                     right));
      }
    }
  }
  return py::int_(search_generic(array, value, right));
}

py::object read_rows(py::object array, py::object start, py::object stop) {
  py::handle source = source_of(array);
  if (!source) return array[py::slice(start, stop, py::none())];
  const ColumnFacts& f = facts_of(source);
  Py_ssize_t a = 0, b = 0;
  {
    py::slice s(start, stop, py::none());
    Py_ssize_t step = 1;
    if (PySlice_Unpack(s.ptr(), &a, &b, &step) < 0) throw py::error_already_set();
    PySlice_AdjustIndices(static_cast<Py_ssize_t>(f.rows), &a, &b, step);
    if (b < a) b = a;
  }
  py::array out = np_g().attr("empty")(py::int_(b - a), py::arg("dtype") = get(source, "_atom"));
  if (b == a) return out;
  char* dest = static_cast<char*>(out.mutable_data());
  const std::int64_t full = f.rows / f.chunklen;
  auto copy = [&]() {
    for (std::int64_t row = a; row < b;) {
      const std::int64_t n = row / f.chunklen;
      const std::int64_t in_chunk = row - n * f.chunklen;
      const std::int64_t take = std::min<std::int64_t>(b - row, f.chunklen - in_chunk);
      py::object rows = n < full ? py::object(decoded_chunk(source, n)) : get(source, "_leftover");
      const char* base = rows_of(rows, n < full ? f.chunklen : f.rows - full * f.chunklen, f);
      std::memcpy(dest, base + in_chunk * f.atomsize, static_cast<std::size_t>(take * f.atomsize));
      dest += take * f.atomsize;
      row += take;
    }
    return 0;
  };
  // Rows after the last full chunk are in memory since the opening: no file is read.
  if (a >= full * f.chunklen) {
    copy();
  } else {
    while_unchanged(f, copy);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Module functions.

py::object lock(py::object rootdir, py::object share) {
  PyObject* file = PyNumber_Add(rootdir.ptr(), n.lock_suffix);
  if (!file) throw py::error_already_set();
  py::object lock_file = py::reinterpret_steal<py::object>(file);
  return filelock_g().attr("FileLock")(lock_file, py::arg("share") = share);
}

// A dataset the library opened (to write): one of Python objects is refused before
// any row is read, since bcolz unpickles such chunks, which would run code from a file.
void refuse_objects(py::handle rootdir, py::handle opened) {
  if (!truthy(get(get(opened, n.dtype), n.hasobject))) return;
  raise_objects(path_bytes(rootdir));
}

py::object attach(py::object rootdir, py::object mode, py::kwargs kwargs) {
  py::object manager = lock_g()(rootdir, py::arg("share") = true);
  return with_context(manager, [&]() -> py::object {
    if (PyUnicode_Check(mode.ptr()) && PyUnicode_CompareWithASCIIString(mode.ptr(), "r") == 0 && kwargs.empty()) {
      return open_checked(rootdir);
    }
    check_whole(rootdir);
    py::object obj = bcolz_g().attr("open")(rootdir, mode, **kwargs);
    refuse_objects(rootdir, obj);
    return obj;
  });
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
    check_whole(f);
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

ORBISK_MODULE(tlbcolz, m) {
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

  // The chunk source of a dataset opened for reading (what its carray reads chunks from).
  py::object chunks = ClassBuilder(m, "_ColumnChunks", "Chunks of one column of a dataset opened for reading.")
                     .attr("__slots__", py::make_tuple("rootdir", "mode", "_c", "_atom", "_cparams", "_leftover",
                                                       "_cached", "_decoded"))
                     .def("__getitem__", &chunks_getitem, py::arg("self"), py::arg("nchunk"))
                     .def("__len__", &chunks_len, py::arg("self"))
                     .def("free_cachemem", &chunks_free, py::arg("self"))
                     .finish();
  chunks_class = chunks.release().ptr();  // kept for the life of the process

  m.def("lock", &lock, py::arg("rootdir"), py::arg("share") = false,
        "A new, not yet acquired lock on the file `rootdir` + \".lock\"; shared when `share`.");
  m.def("attach", &attach, py::arg("rootdir"), py::arg("mode") = "r",
        "Opens the bcolz root directory `rootdir` under its shared lock.");
  m.def("searchsorted", &searchsorted, py::arg("array"), py::arg("value"), py::arg("side") = "left",
        "Where `value` would go among the ascending first column of `array` (a dataset opened here, a\n"
        "NumPy array or any array of rows), as numpy.searchsorted; of a dataset opened here only the\n"
        "chunks the search visits are read.");
  m.def("read_rows", &read_rows, py::arg("array"), py::arg("start"), py::arg("stop"),
        "Rows `start` to `stop` of `array` as a NumPy array; of a dataset opened here only their chunks\n"
        "are read.");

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
