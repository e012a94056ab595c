// Test-only module: deco_utils' descriptors and decorators on a class and on
// functions defined in C++, through the helpers of pybridge/functions.h.
#include <string>

#include "pybridge/classes.h"
#include "pybridge/functions.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

// The state behind one Python instance. Each counter goes up when the matching getter or method
// body runs, so a test can tell a cached answer from a recomputed one. version is writable from
// Python, which lets a test change what a rerun would return.
struct Source {
  int version = 0;
  int table_calls = 0;
  int frozen_calls = 0;
  int instrument_calls = 0;
  int mapping_calls = 0;
  int flaky_calls = 0;
  py::object data;  // key -> value, as put
  template <typename F>
  void for_each_object(F f) {
    // data is the one Python reference held here; a py::object member added later has to be passed
    // to f as well.
    f(data);
  }
};

const Signature kSourceInit("Source", {});
// Builds a complete new state and swaps it in last, so a failed bind or dict creation leaves the
// old one intact. Calling __init__ again therefore resets the counters and the data together.
void source_init(py::handle, Source& source, PyObject* args, PyObject* kwargs) {
  kSourceInit.bind(args, kwargs, nullptr);
  Source fresh;
  fresh.data = py::dict();
  std::swap(source, fresh);
}

const Signature kSourcePut("put", {"key", "value"});
py::object source_put(py::handle self, FastArgs a) {
  py::handle arg[2];
  kSourcePut.bind(a, arg);
  Source& source = inline_value<Source>(self);
  if (!PyUnicode_Check(arg[0].ptr())) raise(PyExc_TypeError, "put() takes a text key");
  // Accepts ints and objects with __index__, and gives a new reference; a float such as 1.0 does
  // not qualify.
  py::object value = steal(PyNumber_Index(arg[1].ptr()));
  // This extra reference keeps the dict alive while the assignment runs, even if Python code
  // triggered by it replaces source.data.
  py::object data = source.data;
  if (PyObject_SetItem(data.ptr(), arg[0].ptr(), value.ptr()) < 0) throw py::error_already_set();
  return py::none();
}

// Shared by the whole module and not reset by making a new Source.
int load_calls = 0;

// trading_days(): the shared list, which copy_val hands out as copies.
const Signature kTradingDays("trading_days", {});
// Returns the very list held in the state tuple, without copying; the copying is left to the
// decorator applied at registration.
py::object shared_days_copy(const py::tuple& state, const py::args& args, const py::kwargs& kwargs) {
  kTradingDays.bind(args.ptr(), kwargs ? kwargs.ptr() : nullptr, nullptr);
  return state[0];
}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(deco_probe, m) {
  using namespace orbisk;
  TypedClass<Source> source_core(m, "Source");
  py::object source = source_core.init<source_init>(kSourceInit).finish();
  def_field<&Source::version>(source, "version", kReadWrite);
  def_field<&Source::table_calls>(source, "table_calls");
  def_field<&Source::frozen_calls>(source, "frozen_calls");
  def_field<&Source::instrument_calls>(source, "instrument_calls");
  def_field<&Source::mapping_calls>(source, "mapping_calls");
  def_field<&Source::flaky_calls>(source, "flaky_calls");
  def_method<source_put>(source, kSourcePut);

  def_lazy_property(source, "table", [](py::object self) {
    Source& s = inline_value<Source>(self);
    ++s.table_calls;
    py::list table;
    table.append(s.version);
    return table;
  });
  def_lazyval(source, "frozen", [](py::object self) {
    Source& s = inline_value<Source>(self);
    ++s.frozen_calls;
    return py::make_tuple(s.version);
  });
  def_ttllazyval(source, "instruments", py::int_(10), [](py::object self) {
    Source& s = inline_value<Source>(self);
    ++s.instrument_calls;
    return py::make_tuple(s.version);
  });
  // The getter receives the class, not an instance, so it reads the class name and has no Source
  // state to count calls in.
  def_classlazyval(source, "kind", [](py::object cls) { return cls.attr("__name__"); });
  def_activedictval(source, "mapping", [](py::object self) {
    Source& s = inline_value<Source>(self);
    ++s.mapping_calls;
    // Builds a new dict, so a later put() changes data but not a dict built here earlier.
    return py::dict(s.data);
  });
  // A method wrapped by retry: fails twice with ValueError, then answers.
  py::object retry3 = deco_utils("retry")(py::handle(PyExc_ValueError), py::arg("tries") = 3, py::arg("delay") = 0);
  // With tries at 3, calls one and two raise "flaky 1" and "flaky 2" and the third answers, so
  // flaky(5) gives 10. The counter stays at 3 or above afterwards, so later calls succeed at once
  // until __init__ runs again.
  source.attr("flaky") = retry3(py::cpp_function(
      [](py::object self, int x) {
        Source& s = inline_value<Source>(self);
        if (++s.flaky_calls < 3) raise(PyExc_ValueError, "flaky " + std::to_string(s.flaky_calls));
        return x * 2;
      },
      py::name("flaky"), py::arg("self"), py::arg("x"), guard_c_stack()));

  // A class whose instances cannot take attributes: lazy_property refuses it.
  define(m, "lazy_property_on_plain", [] {
    def_lazy_property(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)), "x",
                      [](py::object) { return 1; });
  });

  // Module functions decorated in C++.
  py::list shared_days;
  for (int d : {20240102, 20240103, 20240104}) shared_days.append(d);
  // The list exposed here is the same object held in the function's state below, so a test can
  // check that changing a returned copy leaves it alone.
  m.attr("shared_days") = shared_days;
  m.attr("trading_days") =
      decorate("copy_val", make_function(&shared_days_copy, py::make_tuple(shared_days), "trading_days", "deco_probe",
                                         nullptr, &kTradingDays));
  m.attr("load") = decorate("global_cache", py::cpp_function(
                                                [](py::object x) {
                                                  ++load_calls;
                                                  // The count in the result shows whether the body
                                                  // ran: a first load gives (x, 1), and a repeat
                                                  // answered from a cache still carries 1.
                                                  return py::make_tuple(x, load_calls);
                                                },
                                                py::name("load"), py::scope(m), py::arg("x"), guard_c_stack()));
}
