// Test-only module: a typed core joined to the engine's BasePosition.
#include "pybridge/bridge.h"

namespace orbisk {
namespace {

struct ProbeCore {
  long quantity = 0;
  double avg_price = 0.0;
};

Imported base_position("pellix.model.base_position", "BasePosition");
Imported key_error_text("builtins", "KeyError");

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(bridge_probe, m) {
  using namespace orbisk;
  py::class_<ProbeCore> core(m, "_ProbeCore", py::dynamic_attr());
  core.def(py::init<>())
      .def_readwrite("_quantity", &ProbeCore::quantity)
      .def_readwrite("_avg_price", &ProbeCore::avg_price)
      .def_property_readonly("market_value", [](const ProbeCore& c) { return c.quantity * c.avg_price; });
  make_engine_class(
      m, "ProbeHolding", base_position(), core,
      [core](py::object self, py::object order_book_id) {
        core.attr("__init__")(self);
        base_position().attr("__init__")(self, order_book_id);
      },
      "A holding whose fields live in C++.");
  m.def("raise_key", [](const std::string& text) { raise(key_error_text(), text); });
  m.def("raise_api", [](const std::string& text) {
    raise_from("orbisk.utils.exception", "APIException", text);
  });
  m.def("is_nan", [](py::handle v) { return is_nan(v); });
  m.def("to_double_or_nan", [](py::handle v) { return to_double_or_nan(v); });
}
