// Payload ciphers of the broker transports: identity, Base64, RSA with PKCS#1
// v1.5 and DES-ECB with PKCS#5 padding, the last two Base64 on the wire.
// PyCryptodome does the ciphers; each key is imported (RSA) or expanded (DES)
// once per process and kept in its class's `key_store`.  The classes are used
// without instances; `support_encryption` picks one by kind.
#include <string>
#include <string_view>

#include "native/payload_codec.h"
#include "pybridge/classes.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

constexpr const char* kModule = "orbisk.mod.tradeapi.sdk.common.encryption";
// What the module takes from others.  `rsa` (the RSA key import) is read when a
// key is first met.
const Export base64_module("base64", "base64");
const Export rsa_module("rsa", "Crypto.PublicKey.RSA");
const Export pkcs1_module("PKCS1_v1_5", "Crypto.Cipher.PKCS1_v1_5");
const Export des_module("DES", "Crypto.Cipher.DES");
const Export encryption_type("EncryptionType", "orbisk.mod.tradeapi.sdk.common.enums:EncryptionType");
const Imported b2a_base64("binascii", "b2a_base64");
const Imported a2b_base64("binascii", "a2b_base64");
const Imported b64decode("base64", "b64decode");
const Imported des_new("Crypto.Cipher.DES", "new");
const Imported des_mode_ecb("Crypto.Cipher.DES", "MODE_ECB");
const Imported pkcs1_new("Crypto.Cipher.PKCS1_v1_5", "new");
const ModuleGlobal support_encryption(kModule, "support_encryption");

const Name kKeyStore("key_store");
const Name kEncrypt("encrypt");
const Name kDecrypt("decrypt");
constexpr std::size_t kDesBlock = 8;

// base64.b64encode: the standard encoder without a line end; it refuses text.
py::object base64_encode(py::handle data) {
  return call(b2a_base64(), data, "newline"_kw = py::handle(Py_False));
}

// base64.b64decode: characters outside the alphabet dropped, wrong padding
// refused.  Bytes and text go straight to the decoder; other values take the
// standard module's way, for its own errors.
py::object base64_decode(py::handle data) {
  if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr()) || PyUnicode_Check(data.ptr())) {
    return call(a2b_base64(), data);
  }
  return call(b64decode(), data);
}

// The cipher kept under `key` in cls.key_store, made on first use.  Two threads
// meeting a new key may both make one; the later store wins, both are right.
template <typename Make>
py::object cached_cipher(py::handle cls, py::handle key, Make make) {
  py::object store = get(cls, kKeyStore);
  if (!contains(store, key)) {
    py::object cipher = make();
    if (PyObject_SetItem(store.ptr(), key.ptr(), cipher.ptr()) != 0) throw py::error_already_set();
  }
  return item(store, key);
}

py::object des_cipher(py::handle cls, py::handle token) {
  return cached_cipher(cls, token, [&] {
    py::object key = call_method(token, ORBISK_NAME("encode"), ORBISK_NAME("utf-8"));
    return call(des_new(), key, des_mode_ecb());
  });
}

py::object rsa_cipher(py::handle cls, py::handle key) {
  return cached_cipher(cls, key,
                       [&] { return call(pkcs1_new(), call_method(rsa_module(), ORBISK_NAME("importKey"), key)); });
}

// ---------------------------------------------------------------------------
// Identity and Base64: the data first; a key and anything after it are ignored.

const Signature kEncodeData("encode", {"s", "*args"});
const Signature kDecodeData("decode", {"s", "*args"});
const Signature kRsaEncode("encode", {"data", "pub_key"});
const Signature kRsaDecode("decode", {"data", "pri_key"});
const Signature kDesEncode("encode", {"code", "token"});
const Signature kDesDecode("decode", {"code", "token"});
const Signature kEncryptionFactory("encryption_factory", {"encryption_type"});

// The data; a key and anything after it are not read.
py::handle data_of(const Signature& sig, const FastArgs& a) {
  py::handle s;
  py::tuple ignored;
  sig.bind(a, &s, ignored);
  return s;
}

py::object normal_encode(py::handle, FastArgs a) { return py::reinterpret_borrow<py::object>(data_of(kEncodeData, a)); }
py::object normal_decode(py::handle, FastArgs a) { return py::reinterpret_borrow<py::object>(data_of(kDecodeData, a)); }
py::object base64_encode_op(py::handle, FastArgs a) { return base64_encode(data_of(kEncodeData, a)); }
py::object base64_decode_op(py::handle, FastArgs a) { return base64_decode(data_of(kDecodeData, a)); }

// ---------------------------------------------------------------------------
// RSA with PKCS#1 v1.5.

py::object rsa_encode(py::handle cls, FastArgs a) {
  py::handle arg[2];
  kRsaEncode.bind(a, arg);
  py::object cipher = rsa_cipher(cls, arg[1]);
  return base64_encode(call_method(cipher, kEncrypt, arg[0]));
}

py::object rsa_decode(py::handle cls, FastArgs a) {
  py::handle arg[2];
  kRsaDecode.bind(a, arg);
  py::object cipher = rsa_cipher(cls, arg[1]);
  // The cipher hands back "ERROR" for a plaintext whose padding does not check out.
  return call_method(cipher, kDecrypt, base64_decode(arg[0]), ORBISK_NAME("ERROR"));
}

// ---------------------------------------------------------------------------
// DES-ECB with PKCS#5.

py::object des_encode(py::handle cls, FastArgs a) {
  py::handle arg[2];
  kDesEncode.bind(a, arg);
  py::handle code = arg[0];
  py::object cipher = des_cipher(cls, arg[1]);
  py::object padded;
  if (PyBytes_Check(code.ptr())) {
    std::string p = pkcs5_pad(std::string_view(PyBytes_AS_STRING(code.ptr()), PyBytes_GET_SIZE(code.ptr())), kDesBlock);
    padded = py::bytes(p.data(), p.size());
  } else {
    // As `code + n * bytes([n])`: text is refused here, with a TypeError.
    Py_ssize_t size = PyObject_Length(code.ptr());
    if (size < 0) throw py::error_already_set();
    std::size_t n = kDesBlock - static_cast<std::size_t>(size) % kDesBlock;
    padded = steal(PyNumber_Add(code.ptr(), py::bytes(std::string(n, static_cast<char>(n))).ptr()));
  }
  return base64_encode(call_method(cipher, kEncrypt, padded));
}

py::object des_decode(py::handle cls, FastArgs a) {
  py::handle arg[2];
  kDesDecode.bind(a, arg);
  py::handle code = arg[0];
  if (!truthy(code)) return py::reinterpret_borrow<py::object>(code);
  py::object cipher = des_cipher(cls, arg[1]);
  py::object plain = call_method(cipher, kDecrypt, base64_decode(code));
  char* data;
  Py_ssize_t size;
  if (PyBytes_AsStringAndSize(plain.ptr(), &data, &size) != 0) throw py::error_already_set();
  // Base64 of no block at all has no pad count to read.
  if (size == 0) raise(PyExc_ValueError, "the DES ciphertext holds no block");
  return py::bytes(data, pkcs5_kept_length(std::string_view(data, static_cast<std::size_t>(size))));
}

py::object encryption_factory(py::handle, FastArgs a) {
  py::handle kind;
  kEncryptionFactory.bind(a, &kind);
  return item(support_encryption(), kind);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(encryption, m) {
  using namespace orbisk;
  m.doc() = "Payload ciphers of the broker transports, and the table that picks one by kind.";
  py::object kinds = encryption_type();

  ClassBuilder normal(m, "EncryptionNormal", "Identity: the data passes unchanged.");
  py::object normal_cls = normal.staticmethod<normal_decode>(kDecodeData).staticmethod<normal_encode>(kEncodeData).finish();
  ClassBuilder b64(m, "EncryptionBase64", "Standard Base64.");
  py::object b64_cls = b64.staticmethod<base64_decode_op>(kDecodeData).staticmethod<base64_encode_op>(kEncodeData).finish();
  ClassBuilder rsa(m, "EncryptionRsaBase64", "RSA with PKCS#1 v1.5 padding, Base64 on the wire.");
  py::object rsa_cls =
      rsa.attr("key_store", py::dict()).classmethod<rsa_encode>(kRsaEncode).classmethod<rsa_decode>(kRsaDecode).finish();
  ClassBuilder des_builder(m, "EncryptionDesBase64", "des ecb加密\npadding: PKCS5");
  py::object des_cls = des_builder.attr("key_store", py::dict())
                           .attr("_block_size", get(des_module(), ORBISK_NAME("block_size")))
                           .classmethod<des_encode>(kDesEncode)
                           .classmethod<des_decode>(kDesDecode)
                           .finish();

  py::dict table;
  table[kinds.attr("Normal")] = normal_cls;
  table[kinds.attr("Base64")] = b64_cls;
  table[kinds.attr("RsaBase64")] = rsa_cls;
  table[kinds.attr("DesBase64")] = des_cls;
  m.attr("support_encryption") = table;
  def_function<encryption_factory>(m, kEncryptionFactory,
                                   "The cipher class for a kind of EncryptionType; KeyError for a kind without one.");
}
