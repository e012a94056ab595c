// The futures gateway's account login messages: schema "account.proto",
// package "account" (the user login request and reply).  Importing the module
// adds the schema to the runtime's default pool and makes and registers the
// classes.
#include <string_view>

#include "pybridge/messages.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// The serialized FileDescriptorProto, 299 bytes.
constexpr char kSchemaBytes[] =
    "\012\015account.proto\022\007account\042g\012\013UserAuthReq\022\021\012\011client_id\030\001 \001("
    "\011\022\020\012\010password\030\002 \001(\011\022\017\012\007version\030\003 \001(\011\022\017\012"
    "\007pc_name\030\004 \001(\011\022\021\012\011host_name\030\005 \001(\011\042\237\001\012\013UserAuth"
    "Rsp\022\021\012\011client_id\030\001 \001(\011\022\014\012\004code\030\002 \001(\005\022\017\012\007"
    "message\030\003 \001(\014\022\022\012\012permission\030\004 \001(\011\022\024\012\014last_version"
    "\030\005 \001(\011\022\013\012\003url\030\006 \001(\011\022\023\012\013expiry_date\030\007 \001(\011"
    "\022\022\012\012client_key\030\010 \001(\004b\006proto3";
constexpr std::string_view kSchema(kSchemaBytes, sizeof kSchemaBytes - 1);
static_assert(kSchema.size() == 299);

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(ledger_pb2, m) {
  using namespace orbisk;
  m.doc() = "Protocol buffer messages of the futures gateway's account login (account.proto).";
  build_message_module(m, kSchema, "ledger_pb2", {{"UserAuthReq", 26, 129}, {"UserAuthRsp", 132, 291}}, {});
}
