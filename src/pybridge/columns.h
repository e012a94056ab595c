// The one column reader of src/native passed between modules: the module that
// opens a dataset hands its reader out in a capsule of its chunk source, and a
// module holding such an array reads through the same reader without a call
// through the interpreter.  A ColumnFault thrown by a reader becomes the
// interpreter's error in every module (ValueError naming the damaged dataset, or
// the OSError of the chunk file), through the kit's error translation.
#pragma once

#include <memory>

#include "native/column_reader.h"
#include "pybridge/object.h"

namespace orbisk {

// A capsule holding `reader` (kept alive while the capsule lives).
py::object column_reader_capsule(std::shared_ptr<ColumnReader> reader);

// The reader behind `array` when it is a dataset the dataset accessor opened (a
// bcolz carray whose chunk source holds one, of as many rows), else null.
std::shared_ptr<ColumnReader> column_reader_of(py::handle array);

// `array[index]` (a whole number), as the library answers it, read through the
// shared reader where `array` is a dataset the accessor opened and its rows hold
// several values (a row in memory since a search read its chunk costs no decoding).
py::object dataset_row(py::handle array, py::handle index);

// The Python error of a reader's fault.
void set_column_fault(const ColumnFault& fault);

}  // namespace orbisk
