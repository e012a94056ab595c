// The dataset tree: one bcolz root directory per instrument and dataset kind
// under the data root, each guarded by a lock file beside it.  Readers open and
// read under the shared lock; creating, appending and deleting hold it exclusive.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "native/column_files.h"
#include "pybridge/classes.h"
#include "pybridge/context.h"
#include "pybridge/files.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.talvo.utils.tlbcolz";
const ModuleGlobal bcolz_g(kModule, "bcolz");
const ModuleGlobal filelock_g(kModule, "filelock");
const ModuleGlobal os_g(kModule, "os");
const ModuleGlobal shutil_g(kModule, "shutil");
const ModuleGlobal np_g(kModule, "np");
const ModuleGlobal lock_g(kModule, "lock");
const ModuleGlobal attach_g(kModule, "attach");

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

const Imported json_loads("json", "loads");
const Imported bcolz_chunk("bcolz.carray_ext", "chunk");
const Imported bcolz_carray("bcolz", "carray");
const Imported bcolz_ctable("bcolz", "ctable");
const Imported numpy_integer("numpy", "integer");
const Imported numpy_floating("numpy", "floating");

std::string text_of(py::handle v) { return py::str(v).cast<std::string>(); }

// A message holding path bytes (undecodable bytes kept as the file system encoding does).
[[noreturn]] void raise_text(PyObject* type, const std::string& message) { raise(type, fs_text(message)); }

[[noreturn]] void raise_damaged(const std::string& dataset, const std::string& what) {
  raise_text(PyExc_ValueError, "dataset '" + dataset + "' is damaged: " + what);
}

[[noreturn]] void raise_objects(const std::string& dataset) {
  raise_text(PyExc_ValueError,
             "dataset '" + dataset + "' holds Python objects; only numeric and text layouts are read");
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

std::string existing_dataset(const std::string& root) {
  int err = 0;
  std::string identity = identity_of(root, err);
  if (err != 0) raise_file_error(err, nullptr, root);
  return identity;
}

// A small JSON file of the dataset, parsed; unreadable JSON is damage.
py::object parse_json(py::bytes content, const std::string& dataset, const std::string& what) {
  try {
    return json_loads()(content);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
    raise_damaged(dataset, what);
  }
}

py::object read_json(const std::string& path, const std::string& dataset) {
  return parse_json(read_regular_file(path, kMaxMetaBytes, Links::kRefuse), dataset,
                    path + " is not readable metadata");
}

PyObject* meta_value(py::handle mapping, const char* key, const std::string& dataset) {
  if (!PyDict_Check(mapping.ptr())) raise_damaged(dataset, "metadata is not a mapping");
  return PyDict_GetItemString(mapping.ptr(), key);
}

// An integer of a metadata mapping (a bool is no count).
std::int64_t meta_int(py::handle mapping, const char* key, const std::string& dataset) {
  PyObject* v = meta_value(mapping, key, dataset);
  if (!v || !PyLong_Check(v) || PyBool_Check(v)) {
    raise_damaged(dataset, std::string("metadata lacks a whole number ") + key);
  }
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow || (n == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    raise_damaged(dataset, std::string(key) + " out of range");
  }
  return n;
}

// The same for an entry that may be left out.
std::int64_t meta_int_or(py::handle mapping, const char* key, std::int64_t absent, const std::string& dataset) {
  return meta_value(mapping, key, dataset) ? meta_int(mapping, key, dataset) : absent;
}

py::object meta_item(py::handle mapping, const char* key, const std::string& dataset) {
  PyObject* v = meta_value(mapping, key, dataset);
  if (!v) raise_damaged(dataset, std::string("metadata lacks ") + key);
  return py::reinterpret_borrow<py::object>(v);
}

char kind_of(py::handle dtype) { return get(dtype, ORBISK_NAME("kind")).cast<std::string>()[0]; }

int itemsize_of(py::handle dtype) { return get(dtype, ORBISK_NAME("itemsize")).cast<int>(); }

// Bytes per item as Blosc stores them: text by its character (bcolz's rule).
int blosc_typesize(py::handle base) {
  const char kind = kind_of(base);
  if (kind == 'S') return 1;
  if (kind == 'U') return 4;
  return itemsize_of(base);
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

py::object element_type(const py::object& storage, const std::string& dataset) {
  py::object dtype_text = meta_item(storage, "dtype", dataset);
  if (!PyUnicode_Check(dtype_text.ptr())) raise_damaged(dataset, "element type is not a type name");
  py::object base;
  try {
    base = call(get(np_g(), ORBISK_NAME("dtype")), dtype_text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_SyntaxError)) throw;
    raise_damaged(dataset, "unknown element type " + text_of(dtype_text));
  }
  if (truthy(get(base, ORBISK_NAME("hasobject")))) raise_objects(dataset);
  const std::string kind = get(base, ORBISK_NAME("kind")).cast<std::string>();
  // Plain elements only: numbers, booleans, text, times.
  if (kind.size() != 1 || std::string("biufcUSMm").find(kind[0]) == std::string::npos ||
      !get(base, ORBISK_NAME("shape")).cast<py::tuple>().empty()) {
    raise_damaged(dataset, "element type " + text_of(dtype_text) + " is not read");
  }
  return base;
}

py::object compression(const py::object& storage, const std::string& dataset) {
  py::object cp = meta_item(storage, "cparams", dataset);
  if (!PyDict_Check(cp.ptr())) raise_damaged(dataset, "compression parameters are not a mapping");
  py::dict kw;
  kw["clevel"] = py::int_(meta_int(cp, "clevel", dataset));
  kw["shuffle"] = py::int_(meta_int(cp, "shuffle", dataset));
  PyObject* cname = PyDict_GetItemString(cp.ptr(), "cname");
  if (cname && !PyUnicode_Check(cname)) raise_damaged(dataset, "compressor name is not text");
  kw["cname"] = cname ? py::reinterpret_borrow<py::object>(cname) : py::str("blosclz");
  kw["quantize"] = py::int_(meta_int_or(cp, "quantize", 0, dataset));
  try {
    return get(bcolz_g(), ORBISK_NAME("cparams"))(**kw);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    raise_damaged(dataset, "unknown compression parameters " + text_of(cp));
  }
}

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
  m.cbytes = meta_int_or(sizes, "cbytes", 0, dataset);
  m.layout.chunklen = meta_int(storage, "chunklen", dataset);
  m.expectedlen = meta_int_or(storage, "expectedlen", 0, dataset);
  m.base = element_type(storage, dataset);
  std::int64_t atom_items = 1;
  py::tuple dims(m.shape.size() - 1);
  for (std::size_t i = 1; i < m.shape.size(); ++i) {
    if (m.shape[i] < 1 || __builtin_mul_overflow(atom_items, m.shape[i], &atom_items) || atom_items > kMaxChunkBytes) {
      raise_damaged(dataset, "shape declares " + text_of(shape));
    }
    dims[i - 1] = py::int_(m.shape[i]);
  }
  const std::int64_t itemsize = itemsize_of(m.base);
  if (itemsize < 1 || __builtin_mul_overflow(atom_items, itemsize, &m.layout.atomsize)) {
    raise_damaged(dataset, "rows of element type " + text_of(m.base) + " cannot be sized");
  }
  std::string wrong = check_layout(m.layout);
  if (!wrong.empty()) raise_damaged(dataset, wrong);
  m.atom = m.shape.size() > 1 ? call(get(np_g(), ORBISK_NAME("dtype")), py::make_tuple(m.base, dims)) : m.base;
  m.typesize = blosc_typesize(m.base);
  m.cparams = compression(storage, dataset);
  PyObject* dflt = PyDict_GetItemString(storage.ptr(), "dflt");
  m.dflt = dflt && (PyLong_Check(dflt) || PyFloat_Check(dflt) || PyUnicode_Check(dflt) || PyBool_Check(dflt))
               ? py::reinterpret_borrow<py::object>(dflt)
               : py::object(py::int_(0));
  return m;
}

// ---------------------------------------------------------------------------
// Chunk files.

// The plain facts of one column.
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

// The bytes chunk `n` decompresses to: a full chunk, or the rows after the last
// full chunk (which the library writes alone).
std::uint32_t chunk_bytes(const ColumnFacts& f, std::int64_t n) {
  if (n < f.nchunks) return f.nbytes;
  return static_cast<std::uint32_t>((f.rows - f.nchunks * f.chunklen) * f.atomsize);
}

std::string chunk_path(const std::string& coldir, std::int64_t n) {
  return coldir + "/data/__" + std::to_string(n) + ".blp";
}

// A chunk file, opened: only a regular file, never waiting, never a link.
void open_chunk(const std::string& dataset, const std::string& path, RegularFile& file) {
  if (file.ok()) return;
  if (file.error() == ENOENT) raise_damaged(dataset, "chunk file " + path + " is missing");
  raise_file_error(file.error(), file.why(), path);
}

// The headers of an opened chunk file, checked against the layout: `nbytes`
// bytes of items of `typesize` bytes.
ChunkHeader chunk_header(const std::string& dataset, const std::string& path, RegularFile& file,
                         std::uint32_t nbytes, int typesize) {
  if (file.size() > static_cast<std::int64_t>(kChunkHead + nbytes + kBloscHeader)) {
    raise_damaged(dataset, "chunk file " + path + " is larger than its layout allows");
  }
  char head[kChunkHead] = {};
  const bool whole = file.size() >= static_cast<std::int64_t>(kChunkHead) && file.read_at(0, kChunkHead, head);
  ChunkHeader h;
  std::string wrong = check_chunk_head(std::string_view(head, whole ? kChunkHead : 0), file.size(), nbytes,
                                       typesize, h);
  if (!wrong.empty()) raise_damaged(dataset, "chunk file " + path + ": " + wrong);
  return h;
}

// The Blosc buffer of chunk `n` (the file without its container header), checked,
// read straight into the bytes object the library decompresses from.
py::object read_chunk(const ColumnFacts& f, std::int64_t n) {
  const std::string path = chunk_path(f.coldir, n);
  RegularFile file(path);
  open_chunk(f.dataset, path, file);
  ChunkHeader h = chunk_header(f.dataset, path, file, chunk_bytes(f, n), f.typesize);
  py::object data = bytes_at(file, static_cast<std::int64_t>(kContainerHeader), h.ctbytes);
  if (!data) raise_file_error(file.error(), file.why(), path);
  return data;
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
      raise_file_error(ESTALE, "dataset was deleted or written anew after it was opened; open it again", f.dataset);
    }
    return body();
  });
}

// ---------------------------------------------------------------------------
// Chunk source: what bcolz reads a carray's chunks from.  The record is made
// when a dataset is opened and never changes after; bcolz may set `rootdir` and
// `mode` on it, which nothing here reads back.

struct ColumnChunks {
  ColumnFacts facts;
  py::object rootdir, mode;
  py::object atom;      // one row's NumPy type
  py::object cparams;   // bcolz compression parameters
  py::object leftover;  // the rows after the last full chunk (read when opened), or None
  std::int64_t cached_n = -1;
  py::object cached;  // the last chunk asked (compressed)
  std::int64_t decoded_n = -1;
  py::object decoded;  // the last chunk decoded (an array of chunklen rows)

  template <typename F>
  void for_each_object(F f) {
    f(rootdir);
    f(mode);
    f(atom);
    f(cparams);
    f(leftover);
    f(cached);
    f(decoded);
  }
};

void chunks_init(py::handle, ColumnChunks&, PyObject*, PyObject*) {
  raise(PyExc_TypeError, "chunk sources are made by opening a dataset");
}

// A source and its record, held.
struct Source {
  py::object obj;
  ColumnChunks* c = nullptr;
  explicit operator bool() const { return c != nullptr; }
};

// The chunk source behind a dataset opened here, or none.
Source source_of(py::handle array) {
  if (!PyObject_TypeCheck(array.ptr(), reinterpret_cast<PyTypeObject*>(bcolz_carray().ptr()))) return {};
  py::object chunks = get_optional(array, ORBISK_NAME("chunks"));
  if (!chunks) return {};
  ColumnChunks* c = inline_ptr<ColumnChunks>(chunks);
  return c ? Source{chunks, c} : Source{};
}

// The bytes of `rows` rows of the column's layout held by `obj`: a C-ordered NumPy
// array at least that large, else an error (no value may be read past its end).
const char* rows_of(py::handle obj, std::int64_t rows, const ColumnFacts& f) {
  if (!py::isinstance<py::array>(obj)) raise(PyExc_TypeError, "chunk source holds rows that are no array");
  py::array a = py::reinterpret_borrow<py::array>(obj);
  if (!(a.flags() & py::array::c_style) || a.nbytes() < rows * f.atomsize) {
    raise(PyExc_ValueError, "chunk source holds rows of another layout");
  }
  return static_cast<const char*>(a.data());
}

// The row type, the column's own (a source cleared by the collector has none).
py::object row_type(const ColumnChunks& c) {
  if (!c.atom || c.atom.is_none() || get(c.atom, ORBISK_NAME("itemsize")).cast<std::int64_t>() != c.facts.atomsize) {
    raise(PyExc_ValueError, "chunk source's row type is not the column's");
  }
  return c.atom;
}

// A bcolz chunk over checked bytes.
py::object make_chunk(const ColumnChunks& c, py::handle data) {
  return bcolz_chunk()(data, row_type(c), c.cparams, py::arg("_memory") = false, py::arg("_compr") = true);
}

// Chunk `n` as a bcolz chunk (compressed), the last one asked kept; read under
// the dataset's lock unless the caller holds it.
py::object source_chunk(ColumnChunks& c, std::int64_t n, bool locked) {
  if (c.cached_n == n && c.cached && !c.cached.is_none()) return c.cached;
  const ColumnFacts& f = c.facts;
  py::object data = locked ? read_chunk(f, n) : while_unchanged(f, [&]() { return read_chunk(f, n); });
  py::object chunk = make_chunk(c, data);
  c.cached = chunk;
  c.cached_n = n;
  return chunk;
}

py::object chunk_at(py::handle self, std::int64_t k) {
  ColumnChunks& c = inline_value<ColumnChunks>(self);
  if (k < 0 || k >= c.facts.nchunks) raise(PyExc_IndexError, "chunk number out of range");
  return source_chunk(c, k, false);
}

py::object chunks_subscript(py::handle self, py::handle key) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(key.ptr()));
  if (!index) throw py::error_already_set();
  long long k = PyLong_AsLongLong(index.ptr());
  if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
  return chunk_at(self, k);
}

py::object chunks_item(py::handle self, Py_ssize_t k) { return chunk_at(self, k); }

Py_ssize_t chunks_len(py::handle self) {
  return static_cast<Py_ssize_t>(inline_value<ColumnChunks>(self).facts.nchunks);
}

py::object chunks_free(py::handle self, FastArgs a) {
  static const Signature sig("free_cachemem", {});
  sig.bind(a, nullptr);
  ColumnChunks& c = inline_value<ColumnChunks>(self);
  py::object cached = std::move(c.cached), decoded = std::move(c.decoded);
  c.cached = py::none();
  c.decoded = py::none();
  c.cached_n = c.decoded_n = -1;
  return py::none();
}

// Chunk `n` decompressed: chunklen rows (the last one decoded kept).
py::array decoded_chunk(ColumnChunks& c, std::int64_t n) {
  if (c.decoded_n == n && c.decoded) {
    rows_of(c.decoded, c.facts.chunklen, c.facts);
    return py::reinterpret_borrow<py::array>(c.decoded);
  }
  py::object chunk = source_chunk(c, n, true);
  py::object rows = chunk[py::slice(py::none(), py::none(), py::none())];
  rows_of(rows, c.facts.chunklen, c.facts);
  c.decoded = rows;
  c.decoded_n = n;
  return py::reinterpret_borrow<py::array>(rows);
}

// ---------------------------------------------------------------------------
// Reading rows and finding times.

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
double first_time(ColumnChunks& c, std::int64_t n) {
  const ColumnFacts& f = c.facts;
  if (f.typesize == f.itemsize && f.itemsize <= 8) {
    const std::string path = chunk_path(f.coldir, n);
    RegularFile file(path);
    open_chunk(f.dataset, path, file);
    ChunkHeader h = chunk_header(f.dataset, path, file, chunk_bytes(f, n), f.typesize);
    unsigned char item[8];
    if (first_item(file, h, static_cast<std::size_t>(f.typesize), item)) {
      return value_at(reinterpret_cast<const char*>(item), f.kind, f.itemsize);
    }
  }
  py::array rows = decoded_chunk(c, n);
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

std::int64_t search_source(ColumnChunks& c, double v, bool right) {
  const ColumnFacts& f = c.facts;
  if (f.rows == 0) return 0;
  auto holds = [&](double t) { return right ? t <= v : t < v; };
  const std::int64_t full = f.rows / f.chunklen;
  const std::int64_t tail = f.rows - full * f.chunklen;
  if (tail > 0) {
    // The rows after the last full chunk were read when the dataset was opened.
    py::object left = c.leftover;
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
      if (holds(first_time(c, mid))) lo = mid + 1; else hi = mid;
    }
    if (lo == 0) return 0;
    py::array rows = decoded_chunk(c, lo - 1);
    return (lo - 1) * f.chunklen +
           count_before(static_cast<const char*>(rows.data()), f.chunklen, f.atomsize, f.kind, f.itemsize, v, right);
  });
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
    py::object row = item(array, py::int_(mid));
    py::object t = PySequence_Check(row.ptr()) && !PyUnicode_Check(row.ptr()) ? item(row, py::int_(0)) : row;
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

py::object searchsorted(py::handle, FastArgs args) {
  static const Signature sig("searchsorted", {"array", "value", "side"}, 2);
  py::handle arg[3];
  sig.bind(args, arg);
  py::object array = py::reinterpret_borrow<py::object>(arg[0]);
  py::handle value = arg[1];
  const bool right = arg[2] ? side_is_right(arg[2]) : false;
  if (PyObject_TypeCheck(array.ptr(), reinterpret_cast<PyTypeObject*>(bcolz_ctable().ptr()))) {
    py::object names = get(array, ORBISK_NAME("names"));
    if (py::len(names) > 0) array = item(get(array, ORBISK_NAME("cols")), item(names, py::int_(0)));
  }
  double v = 0;
  if (real_value(value, v)) {
    if (Source source = source_of(array)) {
      const ColumnFacts& f = source.c->facts;
      if (searchable_kind(f.kind, f.itemsize)) return py::int_(search_source(*source.c, v, right));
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

py::object read_rows(py::handle, FastArgs args) {
  static const Signature sig("read_rows", {"array", "start", "stop"});
  py::handle arg[3];
  sig.bind(args, arg);
  py::slice wanted(py::reinterpret_borrow<py::object>(arg[1]), py::reinterpret_borrow<py::object>(arg[2]),
                   py::none());
  Source source = source_of(arg[0]);
  if (!source) return item(arg[0], wanted);
  ColumnChunks& c = *source.c;
  const ColumnFacts& f = c.facts;
  Py_ssize_t a = 0, b = 0, step = 1;
  if (PySlice_Unpack(wanted.ptr(), &a, &b, &step) < 0) throw py::error_already_set();
  PySlice_AdjustIndices(static_cast<Py_ssize_t>(f.rows), &a, &b, step);
  if (b < a) b = a;
  py::array out = get(np_g(), ORBISK_NAME("empty"))(py::int_(b - a), py::arg("dtype") = row_type(c));
  if (b == a) return out;
  if (out.nbytes() != (b - a) * f.atomsize) raise(PyExc_ValueError, "chunk source's row type is not the column's");
  char* dest = static_cast<char*>(out.mutable_data());
  const std::int64_t full = f.rows / f.chunklen;
  auto copy = [&]() {
    for (std::int64_t row = a; row < b;) {
      const std::int64_t n = row / f.chunklen;
      const std::int64_t in_chunk = row - n * f.chunklen;
      const std::int64_t take = std::min<std::int64_t>(b - row, f.chunklen - in_chunk);
      py::object rows = n < full ? py::object(decoded_chunk(c, n)) : c.leftover;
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
// Opening.

py::object open_column(const std::string& coldir, const std::string& dataset, const std::string& identity) {
  ColumnMeta m = read_column_meta(coldir, dataset);
  py::object source = new_inline<ColumnChunks>();
  ColumnChunks& c = inline_value<ColumnChunks>(source);
  ColumnFacts& f = c.facts;
  f.coldir = coldir;
  f.dataset = dataset;
  f.identity = identity;
  f.chunklen = m.layout.chunklen;
  f.rows = m.layout.rows;
  f.atomsize = m.layout.atomsize;
  f.nchunks = full_chunks(m.layout);
  f.nbytes = static_cast<std::uint32_t>(m.layout.chunklen * m.layout.atomsize);
  f.typesize = m.typesize;
  f.kind = kind_of(m.base);
  f.itemsize = itemsize_of(m.base);
  c.rootdir = fs_text(coldir);
  c.mode = py::str("r");
  c.atom = m.atom;
  c.cparams = m.cparams;
  c.cached = c.decoded = c.leftover = py::none();
  py::object np = np_g();
  py::object last = py::int_(0);
  if (m.layout.rows % m.layout.chunklen != 0) {
    // The rows after the last full chunk: bcolz keeps them decompressed.
    py::object chunk = make_chunk(c, read_chunk(f, f.nchunks));
    py::object tail = chunk[py::slice(py::none(), py::none(), py::none())];
    c.leftover = tail;
    // The library keeps them in a buffer of a whole chunk.
    last = get(np, ORBISK_NAME("zeros"))(py::int_(m.layout.chunklen), py::arg("dtype") = m.atom);
    last[py::slice(py::none(), py::int_(py::len(tail)), py::none())] = tail;
  }
  py::tuple shape(m.shape.size()), empty_shape(m.shape.size());
  for (std::size_t i = 0; i < m.shape.size(); ++i) {
    shape[i] = py::int_(m.shape[i]);
    empty_shape[i] = py::int_(i == 0 ? 0 : m.shape[i]);
  }
  py::object view = bcolz_carray()(get(np, ORBISK_NAME("empty"))(empty_shape, py::arg("dtype") = m.base),
                                   py::arg("chunklen") = 1);
  // bcolz's own view() opens a carray over given chunks the same way.
  call_method(view, ORBISK_NAME("_open_carray"), shape, m.cparams, m.base, m.dflt, py::int_(m.expectedlen),
              py::int_(m.cbytes), py::int_(m.layout.chunklen), py::make_tuple(source, last));
  set(view, ORBISK_NAME("mode"), py::str("r"));
  return view;
}

// The stored user attributes, when the directory holds a readable set of them.
void load_attrs(py::handle opened, const std::string& dir, const std::string& dataset) {
  py::bytes content;
  try {
    content = read_regular_file(dir + "/__attrs__", kMaxMetaBytes, Links::kRefuse);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_FileNotFoundError)) return;
    throw;
  }
  py::object attrs = parse_json(content, dataset, "user attributes are not readable");
  if (!PyDict_Check(attrs.ptr())) raise_damaged(dataset, "user attributes are not a mapping");
  py::object target = get(opened, ORBISK_NAME("attrs"));
  for (auto entry : py::reinterpret_borrow<py::dict>(attrs)) target[entry.first] = entry.second;
}

// One path component of a table's column list.
bool plain_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t n = PyUnicode_GetLength(name.ptr());
  if (n == 0 || n > 255) return false;
  if (PyUnicode_CompareWithASCIIString(name.ptr(), ".") == 0 ||
      PyUnicode_CompareWithASCIIString(name.ptr(), "..") == 0) {
    return false;
  }
  return PyUnicode_FindChar(name.ptr(), '/', 0, n, 1) == -1 && PyUnicode_FindChar(name.ptr(), '\0', 0, n, 1) == -1;
}

bool is_table(const std::string& root) {
  struct stat st;
  return ::lstat((root + "/__rootdirs__").c_str(), &st) == 0;
}

// A table's column names, checked: each one path component.
py::list table_columns(const std::string& root, bool at_least_one) {
  py::object roots = read_json(root + "/__rootdirs__", root);
  py::object names = PyDict_Check(roots.ptr()) ? meta_item(roots, "names", root) : py::object();
  if (!names || !PyList_Check(names.ptr()) || PyList_GET_SIZE(names.ptr()) < (at_least_one ? 1 : 0) ||
      PyList_GET_SIZE(names.ptr()) > kMaxColumns) {
    raise_damaged(root, "the table's column list is not a list of names");
  }
  for (py::handle name : names) {
    if (!plain_name(name)) raise_damaged(root, "column name " + text_of(py::repr(name)) + " is not one path component");
  }
  return py::reinterpret_borrow<py::list>(names);
}

// The dataset at `rootdir` opened for reading (a carray or a ctable), checked.
py::object open_checked(py::handle rootdir) {
  const std::string root = fs_path(rootdir);
  std::string identity = existing_dataset(root);
  if (!is_table(root)) {
    py::object view = open_column(root, root, identity);
    load_attrs(view, root, root);
    return view;
  }
  py::list names = table_columns(root, true);
  py::list columns;
  py::object length;
  for (py::handle name : names) {
    py::object column = open_column(root + "/" + fs_path(name), root, identity);
    py::object n = py::int_(py::len(column));
    if (length && !equals(length, n)) raise_damaged(root, "the table's columns differ in length");
    length = n;
    columns.append(column);
  }
  py::object table = bcolz_ctable()(columns, py::arg("names") = names);
  set(table, ORBISK_NAME("mode"), py::str("r"));
  load_attrs(table, root, root);
  return table;
}

// Every metadata file and chunk header of the dataset at `rootdir`, checked before
// the library opens it to write (or with options of its own).
void check_whole(py::handle rootdir) {
  const std::string root = fs_path(rootdir);
  existing_dataset(root);
  std::vector<std::string> dirs;
  if (is_table(root)) {
    for (py::handle name : table_columns(root, false)) dirs.push_back(root + "/" + fs_path(name));
  } else {
    dirs.push_back(root);
  }
  for (const std::string& dir : dirs) {
    ColumnMeta m = read_column_meta(dir, root);
    const std::int64_t full = full_chunks(m.layout);
    for (std::int64_t n = 0; n < chunk_files(m.layout); ++n) {
      const auto nbytes = static_cast<std::uint32_t>(
          (n < full ? m.layout.chunklen : m.layout.rows - full * m.layout.chunklen) * m.layout.atomsize);
      const std::string path = chunk_path(dir, n);
      RegularFile file(path);
      open_chunk(root, path, file);
      chunk_header(root, path, file, nbytes, m.typesize);
    }
  }
}

// ---------------------------------------------------------------------------
// Module functions.

py::object lock(py::handle, FastArgs args) {
  static const Signature sig("lock", {"rootdir", "share"}, 1);
  py::handle arg[2];
  sig.bind(args, arg);
  PyObject* file = PyNumber_Add(arg[0].ptr(), ORBISK_NAME(".lock").ptr());
  if (!file) throw py::error_already_set();
  py::object lock_file = py::reinterpret_steal<py::object>(file);
  py::handle share = arg[1] ? arg[1] : py::handle(Py_False);
  return get(filelock_g(), ORBISK_NAME("FileLock"))(lock_file, py::arg("share") = share);
}

// A dataset the library opened (to write): one of Python objects is refused before
// any row is read, since bcolz unpickles such chunks, which would run code from a file.
void refuse_objects(py::handle rootdir, py::handle opened) {
  if (!truthy(get(get(opened, ORBISK_NAME("dtype")), ORBISK_NAME("hasobject")))) return;
  raise_objects(fs_path(rootdir));
}

py::object attach(py::handle, FastArgs args) {
  static const Signature sig("attach", {"rootdir", "mode"}, 1);
  py::handle arg[2];
  py::dict kwargs;
  sig.bind(args, arg, kwargs);
  py::object rootdir = py::reinterpret_borrow<py::object>(arg[0]);
  py::object mode = arg[1] ? py::reinterpret_borrow<py::object>(arg[1]) : py::object(py::str("r"));
  py::object manager = lock_g()(rootdir, py::arg("share") = true);
  return with_context(manager, [&]() -> py::object {
    if (PyUnicode_Check(mode.ptr()) && PyUnicode_CompareWithASCIIString(mode.ptr(), "r") == 0 && kwargs.empty()) {
      return open_checked(rootdir);
    }
    check_whole(rootdir);
    py::object obj = get(bcolz_g(), ORBISK_NAME("open"))(rootdir, mode, **kwargs);
    refuse_objects(rootdir, obj);
    return obj;
  });
}

// ---------------------------------------------------------------------------
// TlBcolz

py::object new_instance(py::object cls, py::object name) {
  py::object registry = get(cls, ORBISK_NAME("_instance"));
  if (!contains(registry, name)) {
    py::object base_new = get(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)), ORBISK_NAME("__new__"));
    py::object bare = call(base_new, cls);
    registry[name] = call_method(bare, ORBISK_NAME("_init"), name);
  }
  return item(registry, name);
}

py::object init(py::object self, py::object name) {
  try {
    py::object entry = item(get(self, ORBISK_NAME("name_config")), name);
    set(self, ORBISK_NAME("name"), name);
    py::object root = get(self, ORBISK_NAME("CACHE_PATH"));
    set(self, ORBISK_NAME("path"), get(get(os_g(), ORBISK_NAME("path")), ORBISK_NAME("join"))(root, name));
    set(self, ORBISK_NAME("fields"), item(entry, ORBISK_NAME("fields")));
    py::object index = contains(entry, ORBISK_NAME("index")) ? item(entry, ORBISK_NAME("index"))
                                                             : py::object(py::str("trade_date"));
    set(self, ORBISK_NAME("index"), index);
    set(self, ORBISK_NAME("index_col"), call_method(get(self, ORBISK_NAME("fields")), ORBISK_NAME("index"), index));
    bool has_dtype = contains(entry, ORBISK_NAME("dtype"));
    py::object spec = has_dtype ? item(entry, ORBISK_NAME("dtype")) : py::object(py::str("float64"));
    set(self, ORBISK_NAME("dtype"), call(get(np_g(), ORBISK_NAME("dtype")), spec));
    set(self, ORBISK_NAME("single"), py::bool_(!(has_dtype && PyList_Check(spec.ptr()))));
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
  py::object path = get(self, ORBISK_NAME("path"));
  if (PyUnicode_Check(path.ptr())) {
    Py_ssize_t plen = PyUnicode_GetLength(path.ptr());
    if (plen > 0 && PyUnicode_ReadChar(path.ptr(), plen - 1) != '/') {
      PyObject* joined = PyUnicode_FromFormat("%U/%U", path.ptr(), symbol.ptr());
      if (!joined) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(joined);
    }
  }
  return get(get(os_g(), ORBISK_NAME("path")), ORBISK_NAME("join"))(path, symbol);
}

// The dataset's directory, through the instance (a subclass may place it elsewhere).
py::object dataset_dir(py::handle self, py::handle symbol) {
  return call_method(self, ORBISK_NAME("shm_path"), symbol);
}

py::object attach_method(py::object self, py::object symbol, py::object mode) {
  return call(attach_g(), dataset_dir(self, symbol), mode);
}

py::object create(py::object self, py::object symbol, py::object data) {
  py::object f = dataset_dir(self, symbol);
  return with_context(lock_g()(f), [&]() {
    const Name& kind = truthy(get(self, ORBISK_NAME("single"))) ? ORBISK_NAME("carray") : ORBISK_NAME("ctable");
    return get(bcolz_g(), kind)(data, py::arg("rootdir") = f);
  });
}

py::object append(py::object self, py::object symbol, py::object data) {
  py::object f = dataset_dir(self, symbol);
  with_context(lock_g()(f), [&]() {
    check_whole(f);
    py::object opened = get(bcolz_g(), ORBISK_NAME("open"))(py::arg("rootdir") = f, py::arg("mode") = "a");
    refuse_objects(f, opened);
    call_method(opened, ORBISK_NAME("append"), data);
    call_method(opened, ORBISK_NAME("flush"));
    return py::object(py::none());
  });
  return py::none();
}

py::object delete_dataset(py::object self, py::object symbol, py::object force) {
  py::object f = dataset_dir(self, symbol);
  with_context(lock_g()(f), [&]() {
    if (!truthy(force) || truthy(get(get(os_g(), ORBISK_NAME("path")), ORBISK_NAME("exists"))(f))) {
      call_method(shutil_g(), ORBISK_NAME("rmtree"), f);
    }
    return py::object(py::none());
  });
  return py::none();
}

py::object list_entries(py::object self) {
  return call_method(os_g(), ORBISK_NAME("listdir"), get(self, ORBISK_NAME("path")));
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(tlbcolz, m) {
  using namespace orbisk;
  m.doc() = "The dataset tree: per-instrument bcolz datasets under lock files.";
  m.attr("os") = py::module_::import("os");
  m.attr("shutil") = py::module_::import("shutil");
  m.attr("np") = py::module_::import("numpy");
  m.attr("bcolz") = py::module_::import("bcolz");
  m.attr("filelock") = py::module_::import("orbisk.mod.talvo.utils.filelock");
  py::object data_path = py::module_::import("orbisk.mod.talvo.setting").attr("DATA_PATH");

  // The chunk source of a dataset opened for reading (what its carray reads chunks from).
  TypedClass<ColumnChunks> chunks(m, "_ColumnChunks", "Chunks of one column of a dataset opened for reading.");
  py::object chunks_cls = chunks.init<chunks_init>()
                              .subscript<chunks_subscript>()
                              .sequence_item<chunks_item>()
                              .length<chunks_len>()
                              .finish();
  def_field<&ColumnChunks::rootdir>(chunks_cls, "rootdir", kReadWrite);
  def_field<&ColumnChunks::mode>(chunks_cls, "mode", kReadWrite);
  def_method<chunks_free>(chunks_cls, "free_cachemem", "Drops the chunks kept in memory.");

  def_function<lock>(m, "lock",
                     "lock(rootdir, share=False)\n--\n\n"
                     "A new, not yet acquired lock on the file `rootdir` + \".lock\"; shared when `share`.");
  def_function<attach>(m, "attach",
                       "attach(rootdir, mode='r', **kwargs)\n--\n\n"
                       "Opens the bcolz root directory `rootdir` under its shared lock.");
  def_function<searchsorted>(
      m, "searchsorted",
      "searchsorted(array, value, side='left')\n--\n\n"
      "Where `value` would go among the ascending first column of `array` (a dataset opened here, a\n"
      "NumPy array or any array of rows), as numpy.searchsorted; of a dataset opened here only the\n"
      "chunks the search visits are read.");
  def_function<read_rows>(m, "read_rows",
                          "read_rows(array, start, stop)\n--\n\n"
                          "Rows `start` to `stop` of `array` as a NumPy array; of a dataset opened here only their "
                          "chunks\nare read.");

  ClassBuilder cls(m, "TlBcolz");
  cls.attr("__slots__", py::make_tuple("name", "path", "dtype", "index", "fields", "index_col", "single"))
      .attr("_instance", py::dict())
      .attr("CACHE_PATH", data_path)
      .attr("name_config", name_config())
      .def_staticmethod("__new__", &new_instance, py::arg("cls"), py::arg("name"))
      .def("_init", &init, py::arg("self"), py::arg("name"))
      .def("shm_path", &shm_path, py::arg("self"), py::arg("symbol"))
      .def("attach", &attach_method, py::arg("self"), py::arg("symbol"), py::arg("mode") = "r")
      .def("create", &create, py::arg("self"), py::arg("symbol"), py::arg("data"))
      .def("append", &append, py::arg("self"), py::arg("symbol"), py::arg("data"))
      .def("delete", &delete_dataset, py::arg("self"), py::arg("symbol"), py::arg("force") = false)
      .def("list", &list_entries, py::arg("self"));
  cls.finish();
}
