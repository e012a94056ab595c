// File helpers for the modules, over src/native with Python errors.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "pybridge/bridge.h"

namespace orbisk {

// Replaces the file at `path` whole (see write_file_atomically), without the GIL.
// A failure raises the interpreter's OSError subclass for its errno, naming `path`.
void replace_file(py::handle path, std::string_view content, mode_t mode, bool exact_mode);

}  // namespace orbisk
