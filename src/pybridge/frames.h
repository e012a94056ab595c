// pandas frames built from compiled code.
#pragma once

#include "pybridge/bridge.h"

namespace orbisk {

// The column labels (a pandas Index) of the field names in `key`: one label index
// per distinct field list, kept in `table` (a module's dict, emptied once it holds
// 256 lists) and handed out as a view, so a frame renaming its columns changes no
// other frame's.  A `table` that is not a plain dict gives fresh labels each time.
py::object column_labels(py::handle table, const py::tuple& key, py::handle pandas);

}  // namespace orbisk
