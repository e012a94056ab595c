// Test-only module whose body fails the way a module finding no data tree does.
#include "pybridge/module.h"

ORBISK_MODULE(failing_probe, m) {
  using namespace orbisk;
  py::object missing =
      py::handle(PyExc_FileNotFoundError)(2, "No such file or directory", "/nowhere/trading_dates.bcolz");
  raise_instance(missing);
}
