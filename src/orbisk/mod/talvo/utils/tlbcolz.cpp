// The dataset tree: one bcolz root directory per instrument and dataset kind
// under the data root, each guarded by a lock file beside it.  Readers open and
// read under the shared lock; creating, appending and deleting hold it exclusive.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "native/column_files.h"
#include "native/column_reader.h"
#include "pybridge/classes.h"
#include "pybridge/columns.h"
#include "pybridge/context.h"
#include "pybridge/files.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.talvo.utils.tlbcolz";
// The libraries and the file lock under the module's own names, read at each use.
const Export g_os("os", "os");
const Export g_shutil("shutil", "shutil");
const Export g_np("np", "numpy");
const Export g_bcolz("bcolz", "bcolz");
const Export g_filelock("filelock", "orbisk.mod.talvo.utils.filelock");
// The data root as it is when the module is imported.
const Imported g_data_path("orbisk.mod.talvo.setting", "DATA_PATH");
const Imported json_loads("json", "loads");
const Imported bcolz_chunk("bcolz.carray_ext", "chunk");
const Imported bcolz_carray("bcolz", "carray");
const Imported bcolz_ctable("bcolz", "ctable");
const Imported numpy_integer("numpy", "integer");
const Imported numpy_floating("numpy", "floating");
// The module's own functions and table of checked generations, which callers may replace.
const ModuleGlobal lock_g(kModule, "lock");
const ModuleGlobal attach_g(kModule, "attach");
const ModuleGlobal generations_g(kModule, "_generations");

const Signature kLock("lock", {"rootdir", "share=False"});
const Signature kAttach("attach", {"rootdir", "mode='r'", "**kwargs"});
const Signature kSearchsorted("searchsorted", {"array", "value", "side='left'"});
const Signature kReadRows("read_rows", {"array", "start", "stop"});
const Signature kFreeCachemem("free_cachemem", {});
const Signature kChunksInit("_ColumnChunks", {});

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
// whose chunks come from a chunk source of this module; finding times and
// reading rows go through the column reader of src/native that the source holds
// (and hands to other modules).  A table is a ctable of such columns.  Every
// read after the opening takes the dataset's shared lock again and first makes
// sure the directory is still the one opened: a dataset an updater replaced
// meanwhile is reported, never mixed with the new one.
//
// The checks of a column's metadata and of its last chunk are made once per
// generation of those files: a column opened again whose metadata files and last
// chunk file hold the very bytes checked before takes what was made of them
// (the element types, the compression parameters, the decoded last rows).

constexpr std::size_t kMaxMetaBytes = 1 << 20;  // a metadata file larger than this is damage
constexpr Py_ssize_t kMaxColumns = 4096;         // columns of a table
constexpr std::size_t kMaxDims = 32;
// Generations kept: the columns opened last, within a count and within the bytes
// of their files and decoded last rows.
constexpr Py_ssize_t kMaxGenerations = 4096;
constexpr std::size_t kGenerationBytes = std::size_t{64} << 20;


[[noreturn]] void raise_damaged(const std::string& dataset, const std::string& what) {
  throw ColumnFault(dataset, what);
}

[[noreturn]] void raise_objects(const std::string& dataset) {
  raise_instance(py::handle(PyExc_ValueError)(
      fs_text("dataset '" + dataset + "' holds Python objects; only numeric and text layouts are read")));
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
py::object parse_json(const std::string& content, const std::string& dataset, const std::string& what) {
  try {
    return json_loads()(py::bytes(content));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
    raise_damaged(dataset, what);
  }
}

std::string read_meta(const std::string& path) { return read_regular_bytes(path, kMaxMetaBytes, Links::kRefuse); }

py::object read_json(const std::string& path, const std::string& dataset) {
  return parse_json(read_meta(path), dataset, path + " is not readable metadata");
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
  return borrow(v);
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

py::object element_type(const py::object& storage, const std::string& dataset) {
  py::object dtype_text = meta_item(storage, "dtype", dataset);
  if (!PyUnicode_Check(dtype_text.ptr())) raise_damaged(dataset, "element type is not a type name");
  py::object base;
  try {
    base = call(get(g_np(), ORBISK_NAME("dtype")), dtype_text);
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
  kw["cname"] = cname ? borrow(cname) : py::str("blosclz");
  kw["quantize"] = py::int_(meta_int_or(cp, "quantize", 0, dataset));
  try {
    return call_with(get(g_bcolz(), ORBISK_NAME("cparams")), py::tuple(), kw);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    raise_damaged(dataset, "unknown compression parameters " + text_of(cp));
  }
}

// One generation of a column's files: the bytes of its metadata files and of its
// last chunk file as read, what they were checked to hold, and the Python values
// made of them.  Kept in the module's table of generations (which the collector
// sees), made here only.
struct Generation {
  std::string sizes, storage, tail_file;
  std::shared_ptr<const ColumnShape> shape;
  std::vector<std::int64_t> dims;     // the declared shape
  py::object base;     // element type
  py::object atom;     // one row: the element type with the trailing dimensions
  py::object cparams;  // bcolz compression parameters
  py::object dflt;
  std::int64_t expectedlen = 0, cbytes = 0;

  std::size_t footprint() const {
    return sizes.size() + storage.size() + tail_file.size() + (shape ? shape->tail.size() : 0);
  }

  template <typename F>
  void for_each_object(F f) {
    f(base);
    f(atom);
    f(cparams);
    f(dflt);
  }
};

// The metadata of the column at `coldir` (the bytes of its two files, in `g`),
// checked, into `g` and `shape`.
void check_column_meta(const std::string& coldir, const std::string& dataset, Generation& g, ColumnShape& shape) {
  py::object sizes = parse_json(g.sizes, dataset, coldir + "/meta/sizes is not readable metadata");
  py::object storage = parse_json(g.storage, dataset, coldir + "/meta/storage is not readable metadata");
  py::object dims = meta_item(sizes, "shape", dataset);
  if (!PyList_Check(dims.ptr()) || PyList_GET_SIZE(dims.ptr()) < 1 ||
      static_cast<std::size_t>(PyList_GET_SIZE(dims.ptr())) > kMaxDims) {
    raise_damaged(dataset, "shape is not a list of dimensions");
  }
  for (py::handle d : dims) {
    if (!PyLong_Check(d.ptr()) || PyBool_Check(d.ptr())) raise_damaged(dataset, "shape holds a value that is no count");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(d.ptr(), &overflow);
    if (overflow || v < 0) raise_damaged(dataset, "shape declares " + text_of(dims));
    g.dims.push_back(v);
  }
  ColumnLayout& layout = shape.layout;
  layout.rows = g.dims[0];
  layout.nbytes = meta_int(sizes, "nbytes", dataset);
  g.cbytes = meta_int_or(sizes, "cbytes", 0, dataset);
  layout.chunklen = meta_int(storage, "chunklen", dataset);
  g.expectedlen = meta_int_or(storage, "expectedlen", 0, dataset);
  g.base = element_type(storage, dataset);
  std::int64_t atom_items = 1;
  py::tuple trailing(g.dims.size() - 1);
  for (std::size_t i = 1; i < g.dims.size(); ++i) {
    if (g.dims[i] < 1 || __builtin_mul_overflow(atom_items, g.dims[i], &atom_items) || atom_items > kMaxChunkBytes) {
      raise_damaged(dataset, "shape declares " + text_of(dims));
    }
    trailing[i - 1] = py::int_(g.dims[i]);
  }
  shape.itemsize = itemsize_of(g.base);
  if (shape.itemsize < 1 || __builtin_mul_overflow(atom_items, std::int64_t{shape.itemsize}, &layout.atomsize)) {
    raise_damaged(dataset, "rows of element type " + text_of(g.base) + " cannot be sized");
  }
  std::string wrong = check_layout(layout);
  if (!wrong.empty()) raise_damaged(dataset, wrong);
  g.atom = g.dims.size() > 1 ? call(get(g_np(), ORBISK_NAME("dtype")), py::make_tuple(g.base, trailing)) : g.base;
  shape.typesize = blosc_typesize(g.base);
  shape.kind = kind_of(g.base);
  g.cparams = compression(storage, dataset);
  PyObject* dflt = PyDict_GetItemString(storage.ptr(), "dflt");
  g.dflt = dflt && (PyLong_Check(dflt) || PyFloat_Check(dflt) || PyUnicode_Check(dflt) || PyBool_Check(dflt))
               ? borrow(dflt)
               : py::object(py::int_(0));
}

// ---------------------------------------------------------------------------
// What the column reader asks of this module.

py::object byte_type() { return call(get(g_np(), ORBISK_NAME("dtype")), ORBISK_NAME("u1")); }

class Host final : public ColumnHost {
 public:
  void locked(const ColumnShape& shape, const std::string& identity, const std::function<void()>& body) override {
    py::object manager = call(lock_g(), fs_text(shape.dataset), "share"_kw = true);
    with_context(manager, [&] {
      int err = 0;
      std::string now = identity_of(shape.dataset, err);
      if (err != 0 || now != identity) {
        raise_file_error(ESTALE, "dataset was deleted or written anew after it was opened; open it again",
                         shape.dataset);
      }
      body();
      return 0;
    });
  }

  void released(const std::function<void()>& body) override {
    py::gil_scoped_release release;
    body();
  }

  // The library decodes the codecs the reader does not.
  void decode(const ColumnShape& shape, std::int64_t n, const std::string& buffer, unsigned char* out) override {
    py::object chunk =
        call(bcolz_chunk(), py::bytes(buffer), byte_type(), py::none(), "_memory"_kw = false, "_compr"_kw = true);
    py::array bytes = chunk[py::slice(py::none(), py::none(), py::none())];
    if (static_cast<std::size_t>(bytes.nbytes()) != shape.bytes_of(n) || !(bytes.flags() & py::array::c_style)) {
      raise_damaged(shape.dataset, "chunk file " + chunk_path(shape.coldir, n) + " decodes to " +
                                       std::to_string(bytes.nbytes()) + " bytes");
    }
    std::memcpy(out, bytes.data(), static_cast<std::size_t>(bytes.nbytes()));
  }
};

// Kept for the process: readers of other modules call it.
ColumnHost& host() {
  static const KeptState<Host> kHost;
  return *kHost;
}

// ---------------------------------------------------------------------------
// Chunk source: what bcolz reads a carray's chunks from.  The record is made
// when a dataset is opened and never changes after; bcolz may set `rootdir` and
// `mode` on it, which nothing here reads back.

struct ColumnChunks {
  std::shared_ptr<ColumnReader> reader;
  py::object rootdir, mode;
  py::object atom;     // one row's NumPy type
  py::object cparams;  // bcolz compression parameters
  std::int64_t cached_n = -1;
  py::object cached;  // the last chunk asked (compressed)
  py::object reader_capsule;  // `reader` for other modules, made once: a row read asks for it

  template <typename F>
  void for_each_object(F f) {
    f(rootdir);
    f(mode);
    f(atom);
    f(cparams);
    f(cached);
    f(reader_capsule);
  }
};

void chunks_init(py::handle, ColumnChunks&, PyObject* args, PyObject* kwargs) {
  kChunksInit.bind(args, kwargs, nullptr);
  raise(PyExc_TypeError, "chunk sources are made by opening a dataset");
}

ColumnReader& reader_of(const ColumnChunks& c) {
  if (!c.reader) raise(PyExc_ValueError, "chunk source without a column");
  return *c.reader;
}

// A source and its record, held.
struct Source {
  py::object obj;
  ColumnChunks* c = nullptr;
  explicit operator bool() const { return c != nullptr && c->reader != nullptr; }
};

// The chunk source behind a dataset opened here, or none.
Source source_of(py::handle array) {
  if (!PyObject_TypeCheck(array.ptr(), reinterpret_cast<PyTypeObject*>(bcolz_carray().ptr()))) return {};
  py::object chunks = get_optional(array, ORBISK_NAME("chunks"));
  if (!chunks) return {};
  ColumnChunks* c = inline_ptr<ColumnChunks>(chunks);
  return c ? Source{chunks, c} : Source{};
}

// The row type, the column's own (a source cleared by the collector has none).
py::object row_type(const ColumnChunks& c) {
  if (!c.atom || c.atom.is_none() ||
      get(c.atom, ORBISK_NAME("itemsize")).cast<std::int64_t>() != reader_of(c).shape().layout.atomsize) {
    raise(PyExc_ValueError, "chunk source's row type is not the column's");
  }
  return c.atom;
}

// A bcolz chunk over checked bytes.
py::object make_chunk(const ColumnChunks& c, py::handle data) {
  return call(bcolz_chunk(), data, row_type(c), c.cparams, "_memory"_kw = false, "_compr"_kw = true);
}

// The Blosc buffer of chunk `n` (the file without its container header), checked,
// read straight into the bytes object the library decompresses from.
py::object chunk_bytes(const ColumnShape& shape, std::int64_t n) {
  const std::string path = chunk_path(shape.coldir, n);
  RegularFile file(path);
  ChunkHeader h = open_chunk_file(shape, n, file);
  py::object data = bytes_at(file, static_cast<std::int64_t>(kContainerHeader), h.ctbytes);
  if (!data) raise_file_error(file.error(), file.why(), path);
  return data;
}

// Chunk `n` as a bcolz chunk (compressed), the last one asked kept; read under
// the dataset's lock.
py::object source_chunk(ColumnChunks& c, std::int64_t n) {
  if (c.cached_n == n && c.cached && !c.cached.is_none()) return c.cached;
  ColumnReader& reader = reader_of(c);
  py::object data;
  host().locked(reader.shape(), reader.identity(), [&] { data = chunk_bytes(reader.shape(), n); });
  py::object chunk = make_chunk(c, data);
  c.cached = chunk;
  c.cached_n = n;
  return chunk;
}

py::object chunk_at(py::handle self, std::int64_t k) {
  ColumnChunks& c = inline_value<ColumnChunks>(self);
  if (k < 0 || k >= reader_of(c).shape().full()) raise(PyExc_IndexError, "chunk number out of range");
  return source_chunk(c, k);
}

py::object chunks_subscript(py::handle self, py::handle key) {
  py::object index = steal(PyNumber_Index(key.ptr()));
  long long k = PyLong_AsLongLong(index.ptr());
  if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
  return chunk_at(self, k);
}

py::object chunks_item(py::handle self, Py_ssize_t k) { return chunk_at(self, k); }

Py_ssize_t chunks_len(py::handle self) {
  return static_cast<Py_ssize_t>(reader_of(inline_value<ColumnChunks>(self)).shape().full());
}

py::object chunks_free(py::handle self, FastArgs a) {
  kFreeCachemem.bind(a, nullptr);
  ColumnChunks& c = inline_value<ColumnChunks>(self);
  py::object cached = std::move(c.cached);
  c.cached = py::none();
  c.cached_n = -1;
  return py::none();
}

// The column reader, for other modules.
py::object chunks_reader(py::handle self) {
  ColumnChunks& c = inline_value<ColumnChunks>(self);
  reader_of(c);
  // A source cleared by the collector still hands its reader out.
  if (!c.reader_capsule || c.reader_capsule.is_none()) c.reader_capsule = column_reader_capsule(c.reader);
  return c.reader_capsule;
}

// ---------------------------------------------------------------------------
// Finding times and reading rows.

// The key numpy.searchsorted compares rows with: an int (numpy's too) whole, a
// float (numpy's of up to 8 bytes) as a double; false for anything else, which
// the rows' own comparison judges.
bool search_key(py::handle value, SearchKey& out) {
  PyObject* v = value.ptr();
  if (PyFloat_Check(v)) {
    out = SearchKey::of_real(PyFloat_AS_DOUBLE(v));
    return true;
  }
  auto is_a = [&](const Imported& type) {
    int r = PyObject_IsInstance(v, type().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  if (PyLong_Check(v) || is_a(numpy_integer)) {
    py::object whole = steal(PyNumber_Index(v));
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) {
      out = SearchKey::of_integer(i);
      return true;
    }
    // Past the signed range: an unsigned 64-bit value, or past every element.
    constexpr __int128 kPast = static_cast<__int128>(1) << 64;
    __int128 held = -kPast;
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(whole.ptr());
      held = u;
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        held = kPast;
      }
    }
    double rounded = PyLong_AsDouble(whole.ptr());
    if (rounded == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      rounded = (overflow > 0 ? 1 : -1) * std::numeric_limits<double>::infinity();
    }
    out = SearchKey::of_integer(held, rounded);
    return true;
  }
  // numpy's float16 and float32 widen exactly; its long double is left to the rows.
  if (is_a(numpy_floating) && get(value, ORBISK_NAME("itemsize")).cast<long>() <= 8) {
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    out = SearchKey::of_real(d);
    return true;
  }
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
  py::handle arg[3];
  kSearchsorted.bind(args, arg);
  py::object array = borrow(arg[0]);
  py::handle value = arg[1];
  const bool right = side_is_right(arg[2]);
  if (PyObject_TypeCheck(array.ptr(), reinterpret_cast<PyTypeObject*>(bcolz_ctable().ptr()))) {
    py::object names = get(array, ORBISK_NAME("names"));
    if (py::len(names) > 0) array = item(get(array, ORBISK_NAME("cols")), item(names, py::int_(0)));
  }
  SearchKey key;
  if (search_key(value, key)) {
    if (Source source = source_of(array)) {
      ColumnReader& reader = *source.c->reader;
      if (reader.shape().searchable()) return py::int_(reader.search(key, right));
    } else if (py::isinstance<py::array>(array)) {
      py::array a = py::reinterpret_borrow<py::array>(array);
      const char kind = a.dtype().kind();
      const int itemsize = static_cast<int>(a.itemsize());
      if ((a.ndim() == 1 || (a.ndim() == 2 && a.shape(1) > 0)) && searchable_kind(kind, itemsize)) {
        return py::int_(count_before(static_cast<const unsigned char*>(a.data()), a.shape(0), a.strides(0), kind,
                                     itemsize, key, right));
      }
    }
  }
  return py::int_(search_generic(array, value, right));
}

py::object read_rows(py::handle, FastArgs args) {
  py::handle arg[3];
  kReadRows.bind(args, arg);
  py::slice wanted(borrow(arg[1]), borrow(arg[2]), py::none());
  Source source = source_of(arg[0]);
  if (!source) return item(arg[0], wanted);
  ColumnChunks& c = *source.c;
  ColumnReader& reader = *c.reader;
  Py_ssize_t a = 0, b = 0, step = 1;
  if (PySlice_Unpack(wanted.ptr(), &a, &b, &step) < 0) throw py::error_already_set();
  PySlice_AdjustIndices(static_cast<Py_ssize_t>(reader.rows()), &a, &b, step);
  if (b < a) b = a;
  py::array out = call_method(g_np(), ORBISK_NAME("empty"), py::int_(b - a), "dtype"_kw = row_type(c));
  if (b == a) return out;
  if (out.nbytes() != (b - a) * reader.shape().layout.atomsize) {
    raise(PyExc_ValueError, "chunk source's row type is not the column's");
  }
  reader.read_rows(a, b, static_cast<unsigned char*>(out.mutable_data()));
  return out;
}

// ---------------------------------------------------------------------------
// Opening.

// The generation of the column at `coldir` whose files hold these bytes now:
// the one kept when it matches them, else one made of them, checked, and kept.
py::object column_generation(const std::string& coldir, const std::string& dataset) {
  std::string sizes = read_meta(coldir + "/meta/sizes");
  std::string storage = read_meta(coldir + "/meta/storage");
  py::object table = generations_g();
  const bool keeping = PyDict_CheckExact(table.ptr());
  py::bytes key(coldir);
  if (keeping) {
    PyObject* kept = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (!kept && PyErr_Occurred()) throw py::error_already_set();
    Generation* g = kept ? inline_ptr<Generation>(kept) : nullptr;
    if (g && g->shape && g->sizes == sizes && g->storage == storage && g->shape->dataset == dataset) {
      const ColumnShape& shape = *g->shape;
      bool same = shape.tail_rows() == 0;
      if (!same) {
        // The last chunk file as it is now, its bytes against those checked.
        std::string now;
        read_chunk_file(shape, shape.full(), now);
        same = now == g->tail_file;
      }
      if (same) {
        // The most recently used last: the table drops from its front.
        py::object held = borrow(kept);
        if (PyDict_DelItem(table.ptr(), key.ptr()) != 0 || PyDict_SetItem(table.ptr(), key.ptr(), held.ptr()) != 0) {
          throw py::error_already_set();
        }
        return held;
      }
    }
  }
  py::object made = new_inline<Generation>();
  Generation& g = inline_value<Generation>(made);
  auto shape = std::make_shared<ColumnShape>();
  shape->coldir = coldir;
  shape->dataset = dataset;
  g.sizes = std::move(sizes);
  g.storage = std::move(storage);
  check_column_meta(coldir, dataset, g, *shape);
  if (shape->tail_rows() > 0) {
    // The rows after the last full chunk: read now, as the library reads them.
    ChunkHeader h = read_chunk_file(*shape, shape->full(), g.tail_file);
    shape->tail.resize(shape->bytes_of(shape->full()));
    bool done = false;
    {
      py::gil_scoped_release release;
      done = decode_chunk(g.tail_file, h, shape->tail.data());
    }
    if (!done) host().decode(*shape, shape->full(), g.tail_file, shape->tail.data());
  }
  g.shape = shape;
  if (keeping) {
    if (PyDict_DelItem(table.ptr(), key.ptr()) != 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();
    }
    if (g.footprint() <= kGenerationBytes / 4) {
      if (PyDict_SetItem(table.ptr(), key.ptr(), made.ptr()) != 0) throw py::error_already_set();
      // Within the bounds: the columns used longest ago go first.
      std::size_t bytes = 0;
      std::vector<py::object> keys;
      for (auto entry : py::reinterpret_borrow<py::dict>(table)) {
        Generation* kept = inline_ptr<Generation>(entry.second);
        bytes += kept ? kept->footprint() : 0;
        keys.push_back(borrow(entry.first));
      }
      std::size_t k = 0;
      Py_ssize_t count = static_cast<Py_ssize_t>(keys.size());
      while ((bytes > kGenerationBytes || count > kMaxGenerations) && k + 1 < keys.size()) {
        Generation* old = inline_ptr<Generation>(item(table, keys[k]));
        bytes -= old ? old->footprint() : 0;
        if (PyDict_DelItem(table.ptr(), keys[k].ptr()) != 0) throw py::error_already_set();
        --count;
        ++k;
      }
    }
  }
  return made;
}

py::object open_column(const std::string& coldir, const std::string& dataset, const std::string& identity) {
  py::object held = column_generation(coldir, dataset);
  const Generation& g = inline_value<Generation>(held);
  const ColumnShape& shape = *g.shape;
  py::object source = new_inline<ColumnChunks>();
  ColumnChunks& c = inline_value<ColumnChunks>(source);
  c.reader = std::make_shared<ColumnReader>(g.shape, identity, host());
  c.reader_capsule = column_reader_capsule(c.reader);
  c.rootdir = fs_text(coldir);
  c.mode = py::str("r");
  c.atom = g.atom;
  c.cparams = g.cparams;
  c.cached = py::none();
  py::object np = g_np();
  py::object last = py::int_(0);
  if (shape.tail_rows() > 0) {
    // The library keeps the rows after the last full chunk in a buffer of a whole chunk.
    py::array buffer = call_method(np, ORBISK_NAME("zeros"), py::int_(shape.layout.chunklen), "dtype"_kw = g.atom);
    if (static_cast<std::size_t>(buffer.nbytes()) < shape.tail.size()) {
      raise(PyExc_ValueError, "chunk source's row type is not the column's");
    }
    std::memcpy(buffer.mutable_data(), shape.tail.data(), shape.tail.size());
    last = buffer;
  }
  py::tuple dims(g.dims.size()), empty_dims(g.dims.size());
  for (std::size_t i = 0; i < g.dims.size(); ++i) {
    dims[i] = py::int_(g.dims[i]);
    empty_dims[i] = py::int_(i == 0 ? 0 : g.dims[i]);
  }
  py::object view =
      call(bcolz_carray(), call_method(np, ORBISK_NAME("empty"), empty_dims, "dtype"_kw = g.base), "chunklen"_kw = 1);
  // bcolz's own view() opens a carray over given chunks the same way.
  call_method(view, ORBISK_NAME("_open_carray"), dims, g.cparams, g.base, g.dflt, py::int_(g.expectedlen),
              py::int_(g.cbytes), py::int_(shape.layout.chunklen), py::make_tuple(source, last));
  set(view, ORBISK_NAME("mode"), py::str("r"));
  return view;
}

// The stored user attributes, when the directory holds a readable set of them.
void load_attrs(py::handle opened, const std::string& dir, const std::string& dataset) {
  std::string content;
  try {
    content = read_meta(dir + "/__attrs__");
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
  py::object table = call(bcolz_ctable(), columns, "names"_kw = names);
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
    Generation g;
    ColumnShape shape;
    shape.coldir = dir;
    shape.dataset = root;
    g.sizes = read_meta(dir + "/meta/sizes");
    g.storage = read_meta(dir + "/meta/storage");
    check_column_meta(dir, root, g, shape);
    for (std::int64_t n = 0; n < chunk_files(shape.layout); ++n) {
      RegularFile file(chunk_path(dir, n));
      open_chunk_file(shape, n, file);
    }
  }
}

// ---------------------------------------------------------------------------
// Module functions.

py::object lock(py::handle, FastArgs args) {
  py::handle arg[2];
  kLock.bind(args, arg);
  py::object lock_file = steal(PyNumber_Add(arg[0].ptr(), ORBISK_NAME(".lock").ptr()));
  return call_method(g_filelock(), ORBISK_NAME("FileLock"), lock_file, "share"_kw = arg[1]);
}

// A dataset the library opened (to write): one of Python objects is refused before
// any row is read, since bcolz unpickles such chunks, which would run code from a file.
void refuse_objects(py::handle rootdir, py::handle opened) {
  if (!truthy(get(get(opened, ORBISK_NAME("dtype")), ORBISK_NAME("hasobject")))) return;
  raise_objects(fs_path(rootdir));
}

py::object attach(py::handle, FastArgs args) {
  py::handle arg[2];
  py::dict kwargs;
  kAttach.bind(args, arg, kwargs);
  py::object rootdir = borrow(arg[0]);
  py::object mode = borrow(arg[1]);
  py::object manager = call(lock_g(), rootdir, "share"_kw = true);
  return with_context(manager, [&]() -> py::object {
    if (PyUnicode_Check(mode.ptr()) && PyUnicode_CompareWithASCIIString(mode.ptr(), "r") == 0 && kwargs.empty()) {
      return open_checked(rootdir);
    }
    check_whole(rootdir);
    py::object obj = get(g_bcolz(), ORBISK_NAME("open"))(rootdir, mode, **kwargs);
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
  answer_failure(
      [&] {
        py::object entry = item(get(self, ORBISK_NAME("name_config")), name);
        set(self, ORBISK_NAME("name"), name);
        py::object root = get(self, ORBISK_NAME("CACHE_PATH"));
        set(self, ORBISK_NAME("path"), get(get(g_os(), ORBISK_NAME("path")), ORBISK_NAME("join"))(root, name));
        set(self, ORBISK_NAME("fields"), item(entry, ORBISK_NAME("fields")));
        py::object index = contains(entry, ORBISK_NAME("index")) ? item(entry, ORBISK_NAME("index"))
                                                                 : py::object(py::str("trade_date"));
        set(self, ORBISK_NAME("index"), index);
        set(self, ORBISK_NAME("index_col"), call_method(get(self, ORBISK_NAME("fields")), ORBISK_NAME("index"), index));
        bool has_dtype = contains(entry, ORBISK_NAME("dtype"));
        py::object spec = has_dtype ? item(entry, ORBISK_NAME("dtype")) : py::object(py::str("float64"));
        set(self, ORBISK_NAME("dtype"), call(get(g_np(), ORBISK_NAME("dtype")), spec));
        set(self, ORBISK_NAME("single"), py::bool_(!(has_dtype && PyList_Check(spec.ptr()))));
      },
      [](const py::error_already_set& e) { return e.matches(PyExc_KeyError); },
      [&] { raise(PyExc_KeyError, text_of(py::str("name ({}) is not support.").format(name))); });
  return self;
}

// One path component: not empty, not "." or "..", no separator, no NUL.
py::object shm_path(py::object self, py::object symbol) {
  if (!PyUnicode_Check(symbol.ptr())) {
    raise_format(PyExc_TypeError, "instrument key must be text, not %.100s", Py_TYPE(symbol.ptr())->tp_name);
  }
  Py_ssize_t len = PyUnicode_GetLength(symbol.ptr());
  bool bad = len == 0 || PyUnicode_CompareWithASCIIString(symbol.ptr(), ".") == 0 ||
             PyUnicode_CompareWithASCIIString(symbol.ptr(), "..") == 0 ||
             PyUnicode_FindChar(symbol.ptr(), '/', 0, len, 1) != -1 ||
             PyUnicode_FindChar(symbol.ptr(), '\0', 0, len, 1) != -1;
  if (bad) raise_format(PyExc_ValueError, "instrument key %R is not one path component", symbol.ptr());
  py::object path = get(self, ORBISK_NAME("path"));
  if (PyUnicode_Check(path.ptr())) {
    Py_ssize_t plen = PyUnicode_GetLength(path.ptr());
    if (plen > 0 && PyUnicode_ReadChar(path.ptr(), plen - 1) != '/') {
      return steal(PyUnicode_FromFormat("%U/%U", path.ptr(), symbol.ptr()));
    }
  }
  return get(get(g_os(), ORBISK_NAME("path")), ORBISK_NAME("join"))(path, symbol);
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
    return call_method(g_bcolz(), kind, data, "rootdir"_kw = f);
  });
}

py::object append(py::object self, py::object symbol, py::object data) {
  py::object f = dataset_dir(self, symbol);
  with_context(lock_g()(f), [&]() {
    check_whole(f);
    py::object opened = call_method(g_bcolz(), ORBISK_NAME("open"), "rootdir"_kw = f, "mode"_kw = "a");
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
    if (!truthy(force) || truthy(get(get(g_os(), ORBISK_NAME("path")), ORBISK_NAME("exists"))(f))) {
      call_method(g_shutil(), ORBISK_NAME("rmtree"), f);
    }
    return py::object(py::none());
  });
  return py::none();
}

py::object list_entries(py::object self) {
  return call_method(g_os(), ORBISK_NAME("listdir"), get(self, ORBISK_NAME("path")));
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(tlbcolz, m) {
  using namespace orbisk;
  m.doc() = "The dataset tree: per-instrument bcolz datasets under lock files.";

  // The chunk source of a dataset opened for reading (what its carray reads chunks from).
  TypedClass<ColumnChunks> chunks(m, "_ColumnChunks", "Chunks of one column of a dataset opened for reading.");
  py::object chunks_cls = chunks.init<chunks_init>(kChunksInit)
                              .subscript<chunks_subscript>()
                              .sequence_item<chunks_item>()
                              .length<chunks_len>()
                              .finish();
  def_field<&ColumnChunks::rootdir>(chunks_cls, "rootdir", kReadWrite);
  def_field<&ColumnChunks::mode>(chunks_cls, "mode", kReadWrite);
  def_method<chunks_free>(chunks_cls, kFreeCachemem, "Drops the chunks kept in memory.");
  def_getset<chunks_reader>(chunks_cls, "_reader", "The column's reader, for other modules (a capsule).");

  // Checked generations of the columns opened last (made here only).
  TypedClass<Generation>(m, "_ColumnGeneration", "One generation of a column's files, checked.").made_in_cpp().finish();
  m.attr("_generations") = py::dict();

  def_function<lock>(m, kLock,
                     "A new, not yet acquired lock on the file `rootdir` + \".lock\"; shared when `share`.");
  def_function<attach>(m, kAttach,
                       "Opens the bcolz root directory `rootdir` under its shared lock.");
  def_function<searchsorted>(
      m, kSearchsorted,
      "Where `value` would go among the ascending first column of `array` (a dataset opened here, a\n"
      "NumPy array or any array of rows), as numpy.searchsorted: an int is compared with integer\n"
      "elements whole, a float as a double, NaN after every number; of a dataset opened here only the\n"
      "chunks the search visits are read.");
  def_function<read_rows>(m, kReadRows,
                          "Rows `start` to `stop` of `array` as a NumPy array; of a dataset opened here only their "
                          "chunks\nare read.");

  ClassBuilder cls(m, "TlBcolz");
  cls.attr("__slots__", py::make_tuple("name", "path", "dtype", "index", "fields", "index_col", "single"))
      .attr("_instance", py::dict())
      .attr("CACHE_PATH", borrow(g_data_path()))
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
