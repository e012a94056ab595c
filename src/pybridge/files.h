// Outside files for the modules, over src/native with Python errors: reads of
// regular files only (native/regular_file.h: never a FIFO or device, bounded,
// links refused unless followed on purpose) and whole-file replacement.  A
// failure raises the interpreter's OSError subclass for its errno, naming the file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "native/regular_file.h"
#include "pybridge/object.h"

namespace orbisk {

// A path as the file system takes it (os.fsencode: text, bytes or a path
// object), and a path's bytes as text (undecodable bytes kept, as os.fsdecode).
std::string fs_path(py::handle path);
py::str fs_text(const std::string& path);

// OSError(err, why or the errno's own text, path): FileNotFoundError for ENOENT, ...
[[noreturn]] void raise_file_error(int err, const char* why, py::handle path);
[[noreturn]] void raise_file_error(int err, const char* why, const std::string& path);

// The whole content of the regular file at `path`, at most `max_bytes` long.  A
// FIFO, device or directory is refused without blocking, and so is a longer file
// and (with Links::kRefuse) a link; a missing file raises FileNotFoundError.
py::bytes read_regular_file(py::handle path, std::size_t max_bytes, Links links = Links::kFollow);
py::bytes read_regular_file(const std::string& path, std::size_t max_bytes, Links links);
// The same, the content kept in C++.
std::string read_regular_bytes(const std::string& path, std::size_t max_bytes, Links links);

// `n` bytes at `offset` of an open file, read with the GIL released straight into
// a new bytes object; a null object when the file ends first or the read fails
// (file.error() and file.why() say why).
py::object bytes_at(RegularFile& file, std::int64_t offset, std::size_t n);

// Replaces the file at `path` whole (see write_file_atomically), without the GIL.
void replace_file(py::handle path, std::string_view content, mode_t mode, bool exact_mode);

// Removes in `dir` the temporaries that replace_file's writers killed mid-write
// left beside the files whose leaf names `ours` accepts, once each writer is gone
// (remove_stale_temporaries of native/atomic_file.h), without the GIL.
void remove_stale_temporaries(py::handle dir, bool (*ours)(std::string_view leaf));

// Replaces the file at `path`, resolved as os.path.realpath does, whole as
// replace_file does: an existing regular file keeps its permissions, a new one
// gets `new_mode` (as open() makes a file) under the umask.  The stale
// temporaries of earlier writers of the same file go first.
void rewrite_file(py::handle path, std::string_view content, mode_t new_mode = 0666);

// Appends whole lines (`content` ends with "\n") to the regular file at `path`
// (text, bytes or a path object) in one write, creating it with `mode` under the
// umask, without the GIL: a line is in the file whole or not at all, the unended
// last line a killed writer left is cut first (see append_to_file).  A FIFO,
// device or directory is refused without blocking; every failure raises the
// interpreter's OSError subclass for its errno, naming `path`.
void append_file(py::handle path, std::string_view content, mode_t mode);

}  // namespace orbisk
