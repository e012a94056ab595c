// Test-only module holding a table the kit refuses at namespace scope, as
// modules hold their tables: loading it must not end the process.  Its body
// registers the table by the route ORBISK_PROBE_ROUTE names, so the import
// fails there.
#include <cstdlib>
#include <string>

#include "pybridge/classes.h"
#include "pybridge/functions.h"
#include "pybridge/module.h"

namespace orbisk {
namespace {

const Signature kBadTable("bad_table", {"a=1", "b"});

struct Plain {};

py::object never_called(py::handle, FastArgs) { return py::none(); }
py::object never_made(const py::tuple&, const py::args&, const py::kwargs&) { return py::none(); }
void never_init(py::handle, Plain&, PyObject*, PyObject*) {}

}  // namespace
}  // namespace orbisk

ORBISK_MODULE(refused_table_probe, m) {
  using namespace orbisk;
  const char* given = std::getenv("ORBISK_PROBE_ROUTE");
  const std::string route = given ? given : "";
  if (route == "def_function") def_function<never_called>(m, kBadTable);
  if (route == "method") ClassBuilder(m, "Probe").method<never_called>(kBadTable).finish();
  if (route == "function") ClassBuilder(m, "Probe").function<never_called>(kBadTable).finish();
  if (route == "init") TypedClass<Plain>(m, "Probe").init<never_init>(kBadTable).finish();
  if (route == "make_function") {
    m.attr("probe") = make_function(&never_made, py::tuple(), "bad_table", nullptr, nullptr, &kBadTable);
  }
}
