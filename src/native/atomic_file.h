// Whole-file replacement: a reader sees the old content or the new, never a mix,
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

}  // namespace orbisk
