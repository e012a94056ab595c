// Whole-file replacement and appends: a reader sees the old content or the new, never a mix,
// and a private file is never visible with wider permissions, not even briefly.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace orbisk {

// Writes `content` to a fresh temporary file beside `path`, flushes it to disk and
// renames it over `path`.  The temporary file is created with `mode` in the same
// system call that creates it; with `exact_mode` the umask is overridden so the
// result is exactly `mode` (0600 for secrets), otherwise the umask applies as for
// any new file.  Throws std::system_error carrying errno; `path` is then unchanged
// and no temporary file is left behind.
void write_file_atomically(const std::string& path, std::string_view content, mode_t mode,
                           bool exact_mode);

// Appends `content` to the regular file at `path` in one write (a reader never sees
// two appends interleaved), creating it with `mode` (under the umask) when missing.
// A FIFO, device or directory is refused without blocking (EINVAL, EISDIR).  Throws
// std::system_error carrying errno.
void append_to_file(const std::string& path, std::string_view content, mode_t mode);

}  // namespace orbisk
