/*
 * Fills a Python module with the names, descriptors and message classes of one serialized schema.
 * The schema text passes through the module's own _b into the default descriptor pool, and the
 * file descriptor that comes back is the source of the later lookups. Enumerations and messages
 * are found there by name, and the classes are created last, from the same descriptors.
 */
#include "pybridge/messages.h"

#include <cctype>
#include <string>

#include "pybridge/members.h"

namespace orbisk {
namespace {

std::string upper(const char* text) {
  std::string out(text);
  // toupper is defined only for EOF and unsigned char values, so a negative char is cast first; no
  // underscores are inserted, so UserAuthReq gives USERAUTHREQ.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// _b of a generated module: text, one character per byte, to bytes.
const Signature kLatin1Bytes("_b", {"x"});
py::object latin1_bytes(py::handle, FastArgs a) {
  py::handle text;
  kLatin1Bytes.bind(a, &text);
  // Latin-1 maps code points 0 to 255 to the same byte value, so the schema bytes come back
  // unchanged; a higher code point raises UnicodeEncodeError.
  return call_method(text, ORBISK_NAME("encode"), ORBISK_NAME("latin1"));
}

void set_range(py::handle descriptor, int start, int end) {
  set(descriptor, ORBISK_NAME("_serialized_start"), py::int_(start));
  set(descriptor, ORBISK_NAME("_serialized_end"), py::int_(end));
}

}  // namespace

void build_message_module(py::module_& m, std::string_view schema, const char* module_name,
                          std::initializer_list<MessageSpec> messages, std::initializer_list<NestedEnumSpec> enums) {
  m.attr("sys") = py::module_::import("sys");
  def_function<latin1_bytes>(m, kLatin1Bytes);
  py::module_ descriptor = py::module_::import("google.protobuf.descriptor");
  py::module_ message = py::module_::import("google.protobuf.message");
  py::module_ reflection = py::module_::import("google.protobuf.reflection");
  py::module_ symbol_database = py::module_::import("google.protobuf.symbol_database");
  m.attr("_descriptor") = descriptor;
  m.attr("_message") = message;
  m.attr("_reflection") = reflection;
  m.attr("_symbol_database") = symbol_database;
  m.attr("descriptor_pb2") = py::module_::import("google.protobuf.descriptor_pb2");
  py::object sym_db = call_method(symbol_database, ORBISK_NAME("Default"));
  m.attr("_sym_db") = sym_db;

  // The schema is kept as text of one character per byte, made bytes by _b.
  PyObject* text = PyUnicode_DecodeLatin1(schema.data(), static_cast<Py_ssize_t>(schema.size()), nullptr);
  if (!text) throw py::error_already_set();
  // This lookup needs def_function to have put _b on the module already; the steal takes over the
  // new reference, so text is not released by hand.
  py::object serialized = m.attr("_b")(py::reinterpret_steal<py::object>(text));
  py::object pool = call_method(py::module_::import("google.protobuf.descriptor_pool"), ORBISK_NAME("Default"));
  py::object file = call_method(pool, ORBISK_NAME("AddSerializedFile"), serialized);
  m.attr("DESCRIPTOR") = file;
  call_method(sym_db, ORBISK_NAME("RegisterFileDescriptor"), file);

  bool ranges = !truthy(get(descriptor, ORBISK_NAME("_USE_C_DESCRIPTORS")));
  py::object by_name = get(file, ORBISK_NAME("message_types_by_name"));
  for (const NestedEnumSpec& e : enums) {
    // message_types_by_name holds top-level messages only, so a nested enumeration is reached
    // through the message that owns it.
    py::object owner = item(by_name, py::str(e.message));
    py::object desc = item(get(owner, ORBISK_NAME("enum_types_by_name")), py::str(e.name));
    m.attr(("_" + upper(e.message) + "_" + upper(e.name)).c_str()) = desc;
    if (ranges) set_range(desc, e.start, e.end);
    call_method(sym_db, ORBISK_NAME("RegisterEnumDescriptor"), desc);
  }
  for (const MessageSpec& s : messages) {
    py::object desc = item(by_name, py::str(s.name));
    m.attr(("_" + upper(s.name)).c_str()) = desc;
    if (ranges) set_range(desc, s.start, s.end);
  }
  py::object meta = get(reflection, ORBISK_NAME("GeneratedProtocolMessageType"));
  py::tuple bases = py::make_tuple(get(message, ORBISK_NAME("Message")));
  for (const MessageSpec& s : messages) {
    py::dict body;
    body["DESCRIPTOR"] = item(by_name, py::str(s.name));
    body["__module__"] = py::str(module_name);
    // Calling the metaclass with name, bases and namespace does what a class statement would; it
    // takes the message's fields from DESCRIPTOR in the body.
    py::object cls = call(meta, py::str(s.name), bases, body);
    m.attr(s.name) = cls;
    call_method(sym_db, ORBISK_NAME("RegisterMessage"), cls);
  }
}

}  // namespace orbisk
