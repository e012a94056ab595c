// Payload compressors of the broker transports: a pass-through codec and, each
// only when its library imports, Snappy (raw block), gzip and LZ4 (frame).  The
// libraries' one-call functions do the work; `support_compress` picks a codec
// by kind.  The classes are used without instances.
#include "pybridge/classes.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.tradeapi.sdk.common.compress";
// The libraries' one-call functions, taken when first used: a codec is only
// made when its library imported.
const Imported snappy_compress_fn("snappy", "compress");
const Imported snappy_uncompress_fn("snappy", "uncompress");
const Imported gzip_compress_fn("gzip", "compress");
const Imported gzip_decompress_fn("gzip", "decompress");
const Imported lz4_compress_fn("lz4.frame", "compress");
const Imported lz4_decompress_fn("lz4.frame", "decompress");

const Signature kCompressSig("compress", {"data", "encoding"}, 1);
const Signature kUncompressSig("uncompress", {"data", "decoding"}, 1);
const Signature kSnappyUncompressSig("uncompress", {"data", "encoding"}, 1);

// Text (a str or a derived kind) to bytes in `encoding`, UTF-8 unless given.
py::object encoded(py::handle data, py::handle encoding) {
  if (!PyUnicode_Check(data.ptr())) return py::reinterpret_borrow<py::object>(data);
  if (!encoding) return call_method(data, ORBISK_NAME("encode"), ORBISK_NAME("utf-8"));
  return call_method(data, ORBISK_NAME("encode"), encoding);
}

// Bytes to text when a true decoding is given.
py::object decoded(py::object data, py::handle decoding) {
  if (!decoding || !truthy(decoding)) return data;
  return call_method(data, ORBISK_NAME("decode"), decoding);
}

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
  return call(snappy_uncompress_fn(), arg[0]);
}

// gzip and LZ4: text becomes bytes first; the output is decoded on request.
template <const Imported& Compress>
py::object stream_compress(py::handle, FastArgs a) {
  py::handle arg[2];
  kCompressSig.bind(a, arg);
  return call(Compress(), encoded(arg[0], arg[1]));
}

template <const Imported& Decompress>
py::object stream_uncompress(py::handle, FastArgs a) {
  py::handle arg[2];
  kUncompressSig.bind(a, arg);
  return decoded(call(Decompress(), arg[0]), arg[1]);
}

py::object compress_facory(py::handle, FastArgs a) {
  static const Signature sig("compress_facory", {"compress_type"});
  static const ModuleGlobal table(kModule, "support_compress");
  py::handle kind;
  sig.bind(a, &kind);
  return item(table(), kind);
}

constexpr const char* kDoc = "Abstract base class for data compress.";
constexpr const char* kSnappyDoc =
    "Abstract base class for snappy compress.\n\n"
    "Needs python-snappy (pip install python-snappy), which needs the Snappy library.";
constexpr const char* kLz4Doc =
    "Abstract base class for data compress.\n\n"
    "LZ4 frames; needs the lz4 package (pip install lz4).";

// `import <name>` where only the library's absence may end the block.
py::object import_optional(const char* name) {
  try {
    return py::module_::import(name);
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
  py::object kinds = py::module_::import("orbisk.mod.tradeapi.sdk.common.enums").attr("CompressType");
  m.attr("CompressType") = kinds;

  ClassBuilder none(m, "NoneCompress", kDoc);
  py::object none_cls = none.classmethod<none_compress>("compress").classmethod<none_uncompress>("uncompress").finish();
  py::dict table;
  table[kinds.attr("Normal")] = none_cls;
  m.attr("support_compress") = table;

  if (py::object snappy = import_optional("snappy")) {
    m.attr("snappy") = snappy;
    ClassBuilder codec(m, "SnappyCompress", kSnappyDoc, py::make_tuple(none_cls));
    table[kinds.attr("Snappy")] =
        codec.classmethod<snappy_compress>("compress").classmethod<snappy_uncompress>("uncompress").finish();
  }
  if (py::object gzip = import_optional("gzip")) {
    m.attr("gzip") = gzip;
    ClassBuilder codec(m, "GzipCompress", kDoc);
    table[kinds.attr("Zip")] =
        codec.classmethod<stream_compress<gzip_compress_fn>>("compress")
            .classmethod<stream_uncompress<gzip_decompress_fn>>("uncompress")
            .finish();
  }
  if (import_optional("lz4.frame")) {
    m.attr("lz4") = py::module_::import("lz4");
    ClassBuilder codec(m, "Lz4Compress", kLz4Doc);
    table[kinds.attr("LZ")] =
        codec.classmethod<stream_compress<lz4_compress_fn>>("compress")
            .classmethod<stream_uncompress<lz4_decompress_fn>>("uncompress")
            .finish();
  }
  def_function<compress_facory>(m, "compress_facory",
                                "The codec class for a kind of CompressType; KeyError for a kind without one.");
}
