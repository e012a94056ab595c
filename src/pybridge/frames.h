// pandas frames built from compiled code.
#pragma once

#include "pybridge/object.h"

namespace orbisk {

// The column labels (a pandas Index) of the field names in `key`: one label index
// per distinct field list, kept in `table` (a module's dict, emptied once it holds
// 256 lists) and handed out as a view, so a frame renaming its columns changes no
// other frame's.  A `table` that is not a plain dict gives fresh labels each time.
py::object column_labels(py::handle table, const py::tuple& key, py::handle pandas);

// frame[key] = value on a pandas frame that compiled code holds.  pandas tells a
// chained assignment by the frame's reference count, which is one lower here
// than for a frame in a Python local; without the extra reference pandas 2
// warns (and pandas 3 may) about an assignment that is not chained.
void set_column(py::handle frame, py::handle key, py::handle value);

}  // namespace orbisk
