/*
 * Holds the parts of the field tables that do not depend on the record type: reusing the key
 * layout of the first dictionary built, comparing a state with its object, and forming text and
 * errors.
 */
#include "pybridge/fields.h"

namespace orbisk {

py::dict DictShape::start() const {
  if (!shape_.is_set()) return py::dict();
  return py::dict(steal(PyDict_Copy(shape_().ptr())));  // a dict already: taken as it is
}

void DictShape::learn(const py::dict& built) {
  if (shape_.is_set()) return;
  py::dict shape;
  // Keeps the keys with None as their values, so the shape does not hold the first record's
  // objects alive for as long as the table exists.
  for (auto entry : built) shape[entry.first] = py::none();
  shape_.keep(std::move(shape));
}

namespace fields_detail {

void check_same(py::handle self, py::handle state, const Name& key, const Name& attribute) {
  if (!equals(item(state, key), get(self, attribute))) raise_bare(PyExc_AssertionError);
}

py::object shown_text(const char* class_name, py::handle view) {
  return steal(PyUnicode_FromFormat("%s(%R)", class_name, view.ptr()));
}

void raise_unlisted(const char* class_name, const char* name) {
  if (name) raise_format(PyExc_TypeError, "no field of %s has the public name '%s'", class_name, name);
  raise_format(PyExc_TypeError, "every public name of a field of %s must stand once in its properties", class_name);
}

}  // namespace fields_detail
}  // namespace orbisk
