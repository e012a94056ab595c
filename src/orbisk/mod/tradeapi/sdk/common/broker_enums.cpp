// The packet kinds of the broker-terminal session, as a plain enumeration of
// the interpreter's `enum` (members are not numbers; `.value` gives the number).
#include "pybridge/module.h"

namespace orbisk {
namespace {
const Imported enum_class("enum", "Enum");
}  // namespace
}  // namespace orbisk

ORBISK_MODULE(broker_enums, m) {
  using namespace orbisk;
  m.doc() = "Packet kinds of the broker-terminal session.";
  py::list members;
  members.append(py::make_tuple("Request", 1));
  members.append(py::make_tuple("Response", 2));
  members.append(py::make_tuple("Push", 4));
  m.attr("PacketType") =
      call(enum_class(), "PacketType", members, "module"_kw = py::object(m.attr("__name__")), "qualname"_kw = "PacketType");
}
