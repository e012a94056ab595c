/*
 * Gathers the five lifecycle functions that inline.h instantiates for a record type into a slot
 * table and hands it to typed_detail::make_type.
 */
#include "pybridge/inline.h"

#include <cstring>
#include <vector>

namespace orbisk {
namespace inline_detail {

py::object make_type(py::module_& module, const char* name, const char* doc, std::size_t size, PyMemberDef* members,
                     PyGetSetDef* getsets, void* new_fn, void* init_fn, void* dealloc_fn, void* traverse_fn,
                     void* clear_fn) {
  std::vector<PyType_Slot> slots{
      {Py_tp_new, new_fn},           {Py_tp_init, init_fn},         {Py_tp_dealloc, dealloc_fn},
      {Py_tp_traverse, traverse_fn}, {Py_tp_clear, clear_fn},
  };
  // Both offsets come from InlineHead rather than from the record, so they are the same whatever T
  // is.
  return typed_detail::make_type(module, name, doc, size, offsetof(InlineHead, dict), offsetof(InlineHead, weakrefs),
                                 std::move(slots), members, getsets);
}

}  // namespace inline_detail
}  // namespace orbisk
