// File helpers for the modules, over src/native with Python errors.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "pybridge/object.h"

namespace orbisk {

// Replaces the file at `path` whole (see write_file_atomically), without the GIL.
// A failure raises the interpreter's OSError subclass for its errno, naming `path`.
void replace_file(py::handle path, std::string_view content, mode_t mode, bool exact_mode);

// Appends `content` to the regular file at `path` (text, bytes or a path object) in
// one write, creating it with `mode` under the umask (see append_to_file), without
// the GIL.  A FIFO, device or directory is refused without blocking; every failure
// raises the interpreter's OSError subclass for its errno, naming `path`.
void append_file(py::handle path, std::string_view content, mode_t mode);

}  // namespace orbisk

namespace orbisk {

// The whole content of the regular file at `path`, at most `max_bytes` long.  A FIFO,
// device or directory is refused without blocking (OSError naming `path`), and so
// is a longer file; a missing file raises FileNotFoundError.
py::bytes read_regular_file(py::handle path, std::size_t max_bytes);

}  // namespace orbisk
