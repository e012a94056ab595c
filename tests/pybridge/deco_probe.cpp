// Test-only module: deco_utils' descriptors and decorators on classes and
// functions defined in C++, through the helpers of pybridge/descriptors.h.
#include "pybridge/bridge.h"
#include "pybridge/descriptors.h"

#include <map>
#include <string>

namespace orbisk {
namespace {

struct Source {
  int version = 0;
  int table_calls = 0;
  int frozen_calls = 0;
  int instrument_calls = 0;
  int mapping_calls = 0;
  int flaky_calls = 0;
  std::map<std::string, int> data;
};

struct Plain {};

int load_calls = 0;

}  // namespace
}  // namespace orbisk

PYBIND11_MODULE(deco_probe, m) {
  using namespace orbisk;
  py::class_<Source> source(m, "Source", py::dynamic_attr());
  source.def(py::init<>())
      .def_readwrite("version", &Source::version)
      .def_readonly("table_calls", &Source::table_calls)
      .def_readonly("frozen_calls", &Source::frozen_calls)
      .def_readonly("instrument_calls", &Source::instrument_calls)
      .def_readonly("mapping_calls", &Source::mapping_calls)
      .def_readonly("flaky_calls", &Source::flaky_calls)
      .def("put", [](Source& s, const std::string& key, int value) { s.data[key] = value; });

  def_lazy_property(source, "table", [](Source& s) {
    ++s.table_calls;
    py::list table;
    table.append(s.version);
    return table;
  });
  def_lazyval(source, "frozen", [](Source& s) {
    ++s.frozen_calls;
    return py::make_tuple(s.version);
  });
  def_ttllazyval(source, "instruments", py::int_(10), [](Source& s) {
    ++s.instrument_calls;
    return py::make_tuple(s.version);
  });
  def_classlazyval(source, "kind", [](py::object cls) { return cls.attr("__name__"); });
  def_activedictval(source, "mapping", [](Source& s) {
    ++s.mapping_calls;
    py::dict d;
    for (const auto& kv : s.data) d[py::str(kv.first)] = kv.second;
    return d;
  });
  // A method wrapped by retry: fails twice with ValueError, then answers.
  py::object retry3 = deco_utils("retry")(py::handle(PyExc_ValueError), py::arg("tries") = 3, py::arg("delay") = 0);
  source.attr("flaky") = retry3(py::cpp_function(
      [](Source& s, int x) {
        if (++s.flaky_calls < 3) throw py::value_error("flaky " + std::to_string(s.flaky_calls));
        return x * 2;
      },
      py::name("flaky")));

  py::class_<Plain> plain(m, "Plain");
  plain.def(py::init<>());
  m.def("lazy_property_on_plain", [plain]() { def_lazy_property(plain, "x", [](Plain&) { return 1; }); });

  // Module functions decorated in C++.
  py::list shared_days;
  for (int d : {20240102, 20240103, 20240104}) shared_days.append(d);
  m.attr("shared_days") = shared_days;
  m.attr("trading_days") = decorate(
      "copy_val", py::cpp_function([days = shared_days.release().ptr()]() { return py::reinterpret_borrow<py::list>(days); },
                                   py::name("trading_days")));
  m.attr("load") = decorate("global_cache", py::cpp_function(
                                                [](py::object x) {
                                                  ++load_calls;
                                                  return py::make_tuple(x, load_calls);
                                                },
                                                py::name("load"), py::scope(m)));
}
