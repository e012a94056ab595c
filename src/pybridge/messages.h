// Protocol Buffers message modules, made as the runtime's own generated code
// makes them: the serialized schema added to the default pool, every descriptor
// taken from it, one class per top-level message by the runtime's metaclass,
// and the file, its nested enumerations and the classes registered in the
// default symbol database, in that order.  The runtime does all encoding,
// parsing and registration, under its upb and pure-Python backends alike.
//
//   ORBISK_MODULE(ledger_pb2, m) {
//     build_message_module(m, kSchema, "ledger_pb2", {{"UserAuthReq", 26, 129}, ...}, {});
//   }
//
// The module's namespace is that of a generated module: `_b` (latin-1 text to
// bytes), `sys`, `_descriptor`, `_message`, `_reflection`, `_symbol_database`,
// `descriptor_pb2`, `_sym_db`, `DESCRIPTOR`, each descriptor under its
// upper-case name ("_USERAUTHREQ", "_PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE") and
// each class.  Payload ranges go on the descriptors as `_serialized_start` and
// `_serialized_end` where the backend's descriptors take attributes
// (pure-Python); upb's descriptors take none.
#pragma once

#include <initializer_list>
#include <string_view>

#include "pybridge/object.h"

namespace orbisk {

// A top-level message and where its record's payload lies in the schema.
struct MessageSpec {
  const char* name;
  int start;
  int end;
};

// An enumeration nested in a top-level message, with its payload range.
struct NestedEnumSpec {
  const char* message;
  const char* name;
  int start;
  int end;
};

// `schema`: the serialized FileDescriptorProto; `module_name`: the classes'
// __module__.  Messages and enumerations in schema order.
void build_message_module(py::module_& m, std::string_view schema, const char* module_name,
                          std::initializer_list<MessageSpec> messages, std::initializer_list<NestedEnumSpec> enums);

}  // namespace orbisk
