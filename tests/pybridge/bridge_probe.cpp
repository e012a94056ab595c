// Test-only module: a typed core joined to the engine's BasePosition, and the
// kit's raising and conversion helpers.
#include "pybridge/classes.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// Holds plain numbers and no Python references, so unlike a core with py::object members it has
// none to list.
struct ProbeCore {
  long quantity = 0;
  double avg_price = 0.0;
};

const Imported base_position("pellix.model.base_position", "BasePosition");
const Imported key_error_type("builtins", "KeyError");

py::object probe_market_value(py::handle self) {
  const ProbeCore& core = inline_value<ProbeCore>(self);
  // A quantity of 3 at an average price of 2.5 gives 7.5; it is computed on each read, so it
  // follows writes to either field.
  return py::float_(static_cast<double>(core.quantity) * core.avg_price);
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(bridge_probe, m) {
  using namespace orbisk;
  TypedClass<ProbeCore> core(m, "_ProbeCore");
  py::object core_cls = core.finish();
  def_field<&ProbeCore::quantity>(core_cls, "_quantity", kReadWrite);
  def_field<&ProbeCore::avg_price>(core_cls, "_avg_price", kReadWrite);
  def_property<probe_market_value>(core_cls, "market_value");
  py::dict body;
  body["__doc__"] = "A holding whose fields live in C++.";
  make_engine_class(
      m, "ProbeHolding", base_position(), core_cls, body,
      [core_cls](py::object self, py::object order_book_id) {
        // The two parts are initialised by separate explicit calls: the core takes no arguments,
        // and order_book_id goes to BasePosition alone.
        core_cls.attr("__init__")(self);
        base_position().attr("__init__")(self, order_book_id);
      },
      py::arg("self"), py::arg("order_book_id"));
  // The two raising helpers differ in how the type is found: raise_key passes a type object,
  // raise_api names a module and class as text.
  define(m, "raise_key", [](const std::string& text) { raise(key_error_type(), text); }, py::arg("text"));
  define(m, "raise_api", [](const std::string& text) { raise_from("orbisk.utils.exception", "APIException", text); },
         py::arg("text"));
  define(m, "is_nan", [](py::handle v) { return is_nan(v); }, py::arg("v"));
}
