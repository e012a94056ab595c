// The futures gateway's authentication messages: schema "auth.proto", package
// "gateway.auth" (protocol confirmation, protocol authentication and client
// authentication, a request and a response each).  Importing the module adds
// the schema to the runtime's default pool and makes and registers the classes.
#include <string_view>

#include "pybridge/messages.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// The serialized FileDescriptorProto, 599 bytes.
constexpr char kSchemaBytes[] =
    "\012\012auth.proto\022\014gateway.auth\042\024\012\022ProtocolConfirmReq\042\322\001\012\022Protocol"
    "ConfirmRsp\022F\012\015protocol_type\030\001 \001(\0162/.gateway.auth.ProtocolConfirmRsp.EncryptionT"
    "ype\022\030\012\020protocol_content\030\002 \001(\011\022\025\012\015compress_type\030\003 \001(\005"
    "\022\027\012\017encryption_type\030\004 \001(\005\042*\012\016EncryptionType\022\013\012\007RSA_DES"
    "\020\000\022\013\012\007RSA_AES\020\001\042&\012\017ProtocolAuthReq\022\023\012\013content_pwd\030"
    "\001 \001(\011\0420\012\017ProtocolAuthRsp\022\014\012\004code\030\001 \001(\005\022\017\012\007mess"
    "age\030\002 \001(\011\042\252\001\012\015ClientAuthReq\022\021\012\011auth_code\030\001 \001(\011"
    "\022\017\012\007pc_name\030\002 \001(\011\022\021\012\011host_name\030\003 \001(\011\022\020\012\010"
    "local_ip\030\004 \001(\011\022\017\012\007version\030\005 \001(\011\022\013\012\003mac\030\006 \001("
    "\011\022\014\012\004bios\030\007 \001(\011\022\023\012\013system_info\030\010 \001(\011\022\017\012"
    "\007disk_no\030\011 \001(\011\042A\012\015ClientAuthRsp\022\014\012\004code\030\001 \001(\005\022"
    "\017\012\007message\030\002 \001(\011\022\021\012\011socket_id\030\003 \001(\004b\006proto3";
constexpr std::string_view kSchema(kSchemaBytes, sizeof kSchemaBytes - 1);
static_assert(kSchema.size() == 599);

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(signon_pb2, m) {
  using namespace orbisk;
  m.doc() = "Protocol buffer messages of the futures gateway's authentication (auth.proto).";
  build_message_module(m, kSchema, "signon_pb2",
                       {{"ProtocolConfirmReq", 28, 48},
                        {"ProtocolConfirmRsp", 51, 261},
                        {"ProtocolAuthReq", 263, 301},
                        {"ProtocolAuthRsp", 303, 351},
                        {"ClientAuthReq", 354, 524},
                        {"ClientAuthRsp", 526, 591}},
                       {{"ProtocolConfirmRsp", "EncryptionType", 219, 261}});
}
