// Payload compressors of the broker transports: a pass-through codec and, each
// only when its library imports, Snappy (raw block), gzip and LZ4 (frame).  The
// libraries do the work; `support_compress` picks a codec by kind.  The classes
// are used without instances.
//
// Payloads come from peers: a decompressor reads the size a payload declares
// before anything is allocated (Snappy's length head, the LZ4 frame's content
// size) and refuses one over the module setting `max_uncompressed_bytes`, and
// inflates the rest in bounded steps (gzip members, LZ4 frames that declare no
// size), so a small hostile payload ends in a clear error (of the kind its
// library raises for a payload it refuses), never in a huge allocation.  Valid payloads come out byte for byte as the libraries give them.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "native/payload_codec.h"
#include "pybridge/classes.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.tradeapi.sdk.common.compress";
const Export compress_type("CompressType", "orbisk.mod.tradeapi.sdk.common.enums:CompressType");
// The libraries: each codec is made only when its library imports, and the
// module then offers the library under its name.
const Imported snappy_module("snappy");
const Imported gzip_module("gzip");
const Imported lz4_frame_module("lz4.frame");
const Imported lz4_module("lz4");
// The libraries' one-call functions, taken when first used.
const Imported snappy_compress_fn("snappy", "compress");
const Imported snappy_uncompress_fn("snappy", "uncompress");
const Imported gzip_compress_fn("gzip", "compress");
const Imported gzip_decompress_fn("gzip", "decompress");
const Imported lz4_compress_fn("lz4.frame", "compress");
const Imported lz4_decompress_fn("lz4.frame", "decompress");
const Imported lz4_decompressor("lz4.frame", "LZ4FrameDecompressor");
const Imported snappy_error("snappy", "UncompressError");
const Imported bad_gzip_file("gzip", "BadGzipFile");
const Imported zlib_decompressobj("zlib", "decompressobj");
const Imported zlib_crc32("zlib", "crc32");
const ModuleGlobal max_setting(kModule, "max_uncompressed_bytes");
const ModuleGlobal support_compress(kModule, "support_compress");

// As the terminal session's frame cap: no payload inflates beyond a frame.
constexpr long long kDefaultMaxUncompressed = 64LL << 20;
constexpr std::uint64_t kFirstStep = 1 << 20;
constexpr std::uint64_t kLz4MaxRatio = 256;       // above the format's 255 bytes out per byte in
constexpr std::uint64_t kLz4Slack = 1 << 16;      // a frame's own bytes, a last literal run
constexpr const char* kGzipEnded = "Compressed file ended before the end-of-stream marker was reached";

const Signature kCompressSig("compress", {"data", "encoding='utf-8'"});
const Signature kUncompressSig("uncompress", {"data", "decoding=None"});
const Signature kSnappyUncompressSig("uncompress", {"data", "encoding='utf-8'"});
const Signature kCompressFacory("compress_facory", {"compress_type"});

// Text (a str or a derived kind) to bytes in `encoding`.
py::object encoded(py::handle data, py::handle encoding) {
  if (!PyUnicode_Check(data.ptr())) return py::reinterpret_borrow<py::object>(data);
  return call_method(data, ORBISK_NAME("encode"), encoding);
}

// Bytes to text when a true decoding is given.
py::object decoded(py::object data, py::handle decoding) {
  if (!truthy(decoding)) return data;
  return call_method(data, ORBISK_NAME("decode"), decoding);
}

// The module setting, read at each call.
std::uint64_t max_uncompressed() {
  py::object v = max_setting();
  long long n = PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()) ? PyLong_AsLongLong(v.ptr()) : -1;
  if (n == -1 && PyErr_Occurred()) PyErr_Clear();
  if (n < 0) raise(PyExc_ValueError, "max_uncompressed_bytes must be a non-negative integer");
  return static_cast<std::uint64_t>(n);
}

// A payload over the limit is refused with the error its library gives a
// payload it cannot decompress, so that callers handle it as they handle those.
[[noreturn]] void declares_too_much(py::handle error, const char* what, std::uint64_t size, std::uint64_t limit) {
  raise(error, std::string(what) + " declares " + std::to_string(size) + " bytes, over max_uncompressed_bytes (" +
                   std::to_string(limit) + ")");
}

[[noreturn]] void inflates_too_much(py::handle error, const char* what, std::uint64_t limit) {
  raise(error, std::string(what) + " inflates beyond max_uncompressed_bytes (" + std::to_string(limit) + ")");
}

// The bytes of a bytes-like object (bytes, bytearray, a contiguous memoryview),
// or nothing for any other object, which then goes to the library as it is.
class BytesView {
 public:
  explicit BytesView(py::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) == 0) {
      held_ = true;
    } else {
      PyErr_Clear();
    }
  }
  ~BytesView() {
    if (held_) PyBuffer_Release(&view_);
  }
  BytesView(const BytesView&) = delete;
  BytesView& operator=(const BytesView&) = delete;
  explicit operator bool() const { return held_; }
  std::string_view view() const { return {static_cast<const char*>(view_.buf), std::size_t(view_.len)}; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

py::object none_compress(py::handle, FastArgs a) {
  py::handle arg[2];
  kCompressSig.bind(a, arg);
  return encoded(arg[0], arg[1]);
}

py::object none_uncompress(py::handle, FastArgs a) {
  py::handle arg[2];
  kUncompressSig.bind(a, arg);
  return decoded(py::reinterpret_borrow<py::object>(arg[0]), arg[1]);
}

// Snappy takes the data as it is (its encoding is not used) and leaves empty
// data alone: no block for nothing.
py::object snappy_compress(py::handle, FastArgs a) {
  py::handle arg[2];
  kCompressSig.bind(a, arg);
  if (!truthy(arg[0])) return py::reinterpret_borrow<py::object>(arg[0]);
  return call(snappy_compress_fn(), arg[0]);
}

py::object snappy_uncompress(py::handle, FastArgs a) {
  py::handle arg[2];
  kSnappyUncompressSig.bind(a, arg);
  if (!truthy(arg[0])) return py::reinterpret_borrow<py::object>(arg[0]);
  if (BytesView data{arg[0]}) {
    std::optional<std::uint64_t> declared = snappy_declared_length(data.view());
    std::uint64_t limit = max_uncompressed();
    if (declared && *declared > limit) declares_too_much(snappy_error(), "the Snappy block", *declared, limit);
  }
  return call(snappy_uncompress_fn(), arg[0]);
}

// gzip and LZ4: text becomes bytes first; the output is decoded on request.
template <const Imported& Compress>
py::object stream_compress(py::handle, FastArgs a) {
  py::handle arg[2];
  kCompressSig.bind(a, arg);
  return call(Compress(), encoded(arg[0], arg[1]));
}

// gzip.decompress in bounded steps: each member's header read as the gzip
// module reads it, its deflate data inflated in one call that may not give more
// than the room left, its trailer checked; the library's errors for what it
// would refuse.  Data that is not bytes-like goes to the library as it is.
py::object gunzip(py::handle data) {
  BytesView whole{data};
  if (!whole) return call(gzip_decompress_fn(), data);
  const std::uint64_t limit = max_uncompressed();
  std::uint64_t total = 0;
  std::vector<py::object> members;
  // What is left: the data itself (a view, no copy), then what follows each member.
  py::object rest = steal(PyMemoryView_FromObject(data.ptr()));
  std::string_view left = whole.view();
  for (;;) {
    GzipHeaderRead header = read_gzip_header(left);
    if (header.status == GzipHeader::kEnd) break;
    if (header.status == GzipHeader::kNotGzip) {
      raise_format(bad_gzip_file().ptr(), "Not a gzipped file (%R)", py::bytes(left.data(), std::min<std::size_t>(2, left.size())).ptr());
    }
    if (header.status == GzipHeader::kUnknownMethod) raise(bad_gzip_file(), "Unknown compression method");
    if (header.status == GzipHeader::kTruncated) raise(PyExc_EOFError, kGzipEnded);
    py::object inflater = call(zlib_decompressobj(), py::int_(-15));
    py::object body = steal(PySequence_GetSlice(rest.ptr(), Py_ssize_t(header.size), PY_SSIZE_T_MAX));
    py::bytes out = call_method(inflater, ORBISK_NAME("decompress"), body, py::int_(limit - total + 1));
    const std::uint64_t produced = std::uint64_t(PyBytes_GET_SIZE(out.ptr()));
    if (produced > limit - total) inflates_too_much(bad_gzip_file(), "the gzip stream", limit);
    py::bytes unused = get(inflater, ORBISK_NAME("unused_data"));
    std::string_view trailer = unused;
    if (!truthy(get(inflater, ORBISK_NAME("eof"))) || trailer.size() < 8) raise(PyExc_EOFError, kGzipEnded);
    auto word = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(trailer[at + i]);
      return v;
    };
    if (!equals(call(zlib_crc32(), out), py::int_(word(0)))) raise(bad_gzip_file(), "CRC check failed");
    if (word(4) != static_cast<std::uint32_t>(produced)) raise(bad_gzip_file(), "Incorrect length of data produced");
    total += produced;
    members.push_back(std::move(out));
    // Members may be followed by zero bytes of padding.
    std::size_t next = 8;
    while (next < trailer.size() && trailer[next] == '\0') ++next;
    rest = steal(PySequence_GetSlice(unused.ptr(), Py_ssize_t(next), PY_SSIZE_T_MAX));
    left = std::string_view(PyBytes_AS_STRING(rest.ptr()), std::size_t(PyBytes_GET_SIZE(rest.ptr())));
  }
  if (members.size() == 1) return members[0];
  py::list parts;
  for (py::object& m : members) parts.append(m);
  return call_method(py::bytes(""), ORBISK_NAME("join"), parts);
}

// lz4.frame.decompress in bounded steps: the content size a frame declares is
// checked first and no step may give more than it (or than the limit when it
// declares none); a frame the library would refuse goes to the library, once
// what it can inflate to is known to be bounded.
py::object unlz4(py::handle data) {
  BytesView whole{data};
  if (!whole) return call(lz4_decompress_fn(), data);
  const std::uint64_t limit = max_uncompressed();
  std::optional<std::uint64_t> declared = lz4_declared_content_size(whole.view());
  if (declared && *declared > limit) declares_too_much(PyExc_RuntimeError, "the LZ4 frame", *declared, limit);
  // LZ4 gives at most 255 bytes per byte it reads: a payload too small to
  // reach the limit goes to the library's one call (it allocates what the
  // frame declares, checked above, and grows from there).
  const std::uint64_t size = whole.view().size();
  if (limit > kLz4Slack && size <= (limit - kLz4Slack) / kLz4MaxRatio) return call(lz4_decompress_fn(), data);
  const std::uint64_t bound = declared ? *declared : limit;
  std::uint64_t step = declared ? *declared + 1 : std::max<std::uint64_t>(kFirstStep, 4 * size);
  py::object inflater = call(lz4_decompressor());
  py::list parts;
  std::uint64_t total = 0;
  py::object input = py::reinterpret_borrow<py::object>(data);
  for (;;) {
    // A frame damaged within what has been read: the library, which stops at
    // the same place, says how (in its own words).
    py::bytes out = answer_failure(
        [&] {
          return call_method(inflater, ORBISK_NAME("decompress"), input, "max_length"_kw = std::min(step, bound + 1 - total));
        },
        [](const py::error_already_set& e) { return e.matches(PyExc_RuntimeError); },
        [&]() -> py::object {
          call(lz4_decompress_fn(), data);
          throw;
        });
    input = py::bytes("");
    total += std::uint64_t(PyBytes_GET_SIZE(out.ptr()));
    if (total > bound) {
      if (declared) raise(PyExc_RuntimeError, "LZ4F_decompress failed with code: ERROR_frameSize_wrong");
      inflates_too_much(PyExc_RuntimeError, "the LZ4 frame", limit);
    }
    parts.append(out);
    if (truthy(get(inflater, ORBISK_NAME("eof")))) break;
    // All of it read and the frame not ended: the library says what is wrong.
    if (truthy(get(inflater, ORBISK_NAME("needs_input")))) return call(lz4_decompress_fn(), data);
    if (PyBytes_GET_SIZE(out.ptr()) == 0) raise(PyExc_RuntimeError, "LZ4 frame decoding made no progress");
    step = std::min<std::uint64_t>(step * 2, bound + 1);
  }
  if (parts.size() == 1) return parts[0];
  return call_method(py::bytes(""), ORBISK_NAME("join"), parts);
}

template <py::object (*Decompress)(py::handle)>
py::object stream_uncompress(py::handle, FastArgs a) {
  py::handle arg[2];
  kUncompressSig.bind(a, arg);
  return decoded(Decompress(arg[0]), arg[1]);
}

py::object compress_facory(py::handle, FastArgs a) {
  py::handle kind;
  kCompressFacory.bind(a, &kind);
  return item(support_compress(), kind);
}

constexpr const char* kDoc = "Abstract base class for data compress.";
constexpr const char* kSnappyDoc =
    "Abstract base class for snappy compress.\n\n"
    "Needs python-snappy (pip install python-snappy), which needs the Snappy library.";
constexpr const char* kLz4Doc =
    "Abstract base class for data compress.\n\n"
    "LZ4 frames; needs the lz4 package (pip install lz4).";

// The library, or a null object when it does not import (any other failure
// of its import goes on to the importer).
py::object optional_library(const Imported& library) {
  try {
    return py::reinterpret_borrow<py::object>(library());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return py::object();
  }
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(compress, m) {
  using namespace orbisk;
  m.doc() = "Payload compressors of the broker transports, and the table that picks one by kind.";
  py::object kinds = compress_type();

  ClassBuilder none(m, "NoneCompress", kDoc);
  py::object none_cls = none.classmethod<none_compress>(kCompressSig).classmethod<none_uncompress>(kUncompressSig).finish();
  py::dict table;
  table[kinds.attr("Normal")] = none_cls;
  m.attr("support_compress") = table;
  m.attr("max_uncompressed_bytes") = py::int_(kDefaultMaxUncompressed);

  if (py::object snappy = optional_library(snappy_module)) {
    m.attr("snappy") = snappy;
    ClassBuilder codec(m, "SnappyCompress", kSnappyDoc, py::make_tuple(none_cls));
    table[kinds.attr("Snappy")] =
        codec.classmethod<snappy_compress>(kCompressSig).classmethod<snappy_uncompress>(kSnappyUncompressSig).finish();
  }
  if (py::object gzip = optional_library(gzip_module)) {
    m.attr("gzip") = gzip;
    ClassBuilder codec(m, "GzipCompress", kDoc);
    table[kinds.attr("Zip")] =
        codec.classmethod<stream_compress<gzip_compress_fn>>(kCompressSig)
            .classmethod<stream_uncompress<gunzip>>(kUncompressSig)
            .finish();
  }
  if (optional_library(lz4_frame_module)) {
    m.attr("lz4") = lz4_module();
    ClassBuilder codec(m, "Lz4Compress", kLz4Doc);
    table[kinds.attr("LZ")] =
        codec.classmethod<stream_compress<lz4_compress_fn>>(kCompressSig)
            .classmethod<stream_uncompress<unlz4>>(kUncompressSig)
            .finish();
  }
  def_function<compress_facory>(m, kCompressFacory,
                                "The codec class for a kind of CompressType; KeyError for a kind without one.");
}
