/*
 * Backs the header's templates with the parts that need no template: a table from literal
 * addresses to interned strings, and pybind11's type lookup and general instance loading.
 */
#include "pybridge/fast.h"

#include <cstring>
#include <string>
#include <unordered_map>

namespace orbisk {

PyObject* interned(const char* literal) {
  // Guarded by the GIL; entries live for the process.
  static auto* table = new std::unordered_map<const char*, PyObject*>();
  auto it = table->find(literal);
  // The address alone is no proof, since the same address may later hold other text; a mismatch
  // interns the new text and replaces the entry.
  if (it != table->end() && std::strcmp(PyUnicode_AsUTF8(it->second), literal) == 0) return it->second;
  PyObject* s = PyUnicode_InternFromString(literal);
  if (!s) throw py::error_already_set();
  (*table)[literal] = s;
  return s;
}

namespace fast_detail {

const py::detail::type_info* bound_info(const std::type_info& type) {
  const py::detail::type_info* info = py::detail::get_type_info(type);
  if (!info) raise(PyExc_TypeError, std::string("no class bound for ") + type.name());
  return info;
}

void* generic_value(PyObject* self, const std::type_info& type) {
  py::detail::type_caster_generic caster(type);
  if (!caster.load(self, false)) return nullptr;
  return caster.value;
}

}  // namespace fast_detail
}  // namespace orbisk
