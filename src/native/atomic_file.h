// Whole-file replacement and appends: a reader sees the old content or the new, never a mix,
// and a private file is never visible with wider permissions, not even briefly.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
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

// A writer killed between creating its temporary and renaming it leaves the
// temporary behind (".<leaf>.<pid>.<8 hex digits>.tmp" beside the target).  This
// removes, in `dir`, those of the targets whose leaf name `ours` accepts once their
// writer is gone: no process has its pid, or (a writer at work, or its pid taken
// by another process) the temporary is older than kStaleTemporarySeconds at `now`.
// Only regular files are removed; a missing directory or a file removed meanwhile
// is passed over.  Returns how many were removed.
constexpr std::time_t kStaleTemporarySeconds = 24 * 60 * 60;
int remove_stale_temporaries(const std::string& dir, const std::function<bool(std::string_view leaf)>& ours,
                             std::time_t now);
// The same for the one target at `path`.
int remove_stale_temporaries_of(const std::string& path, std::time_t now);

// The leaf name of the target a temporary of write_file_atomically stands for,
// and the writer's pid; false for any other name.
bool parse_temporary_name(std::string_view name, std::string_view* leaf, long long* pid);

// Appends whole lines (`content` ends with "\n", or is empty) to the regular file
// at `path` in one write, creating it with `mode` (under the umask) when missing.
// A line is in the file whole or not at all: a writer killed mid-write leaves an
// unended last line, which the next append cuts (torn_tail_length) before it
// writes.  Appenders take the file's exclusive lock (flock) for the cut and the
// write, so neither another process's append nor its cut interleaves.  A FIFO,
// device or directory is refused without blocking (EINVAL, EISDIR).  Throws
// std::invalid_argument for content without its line end, std::system_error
// carrying errno for the rest.
void append_to_file(const std::string& path, std::string_view content, mode_t mode);

// The length of the unended last line of `content`: what follows its last line
// end ("\n" or "\r"), all of it when there is none.
std::size_t torn_tail_length(std::string_view content);

}  // namespace orbisk
