/*
 * Replaces files through a temporary that is renamed over the target, and appends lines to a file
 * under its lock. The temporary's name carries the target's leaf and the writer's pid, and the
 * cleanup parses that name back to decide whose leftover it is and whether its writer is gone. The
 * name's layout is therefore shared by the code that creates it and the code that parses it, and
 * both must change together. An append first cuts an unended last line, then writes at the new
 * end.
 */
#include "native/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>

#include "native/text.h"

namespace orbisk {
namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// "notes.txt" gives ".", "/notes.txt" gives "/" and "/srv/notes.txt" gives "/srv", so the result
// can always be opened as a directory.
std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string leaf_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates the temporary file; O_EXCL never reuses (or follows) an existing name.
int create_temporary(const std::string& path, mode_t mode, std::string* tmp) {
  static const char kHex[] = "0123456789abcdef";
  std::random_device random;
  // The temporary sits in the target's own directory because rename cannot cross file systems. For
  // "/srv/a.txt" and pid 77 the stem is "/srv/.a.txt.77.".
  std::string stem = directory_of(path) + "/." + leaf_of(path) + "." + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < 64; ++attempt) {
    unsigned int bits = random();
    std::string name = stem;
    // Eight digits, lowest four bits first: 0x1234abcd becomes "dcba4321". parse_temporary_name
    // expects exactly this many, in lower case.
    for (int i = 0; i < 8; ++i, bits >>= 4) name += kHex[bits & 0xF];
    name += ".tmp";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      *tmp = name;
      return fd;
    }
    // Only a name already taken is worth another draw; any other error would meet the next name
    // too.
    if (errno != EEXIST) throw_errno(errno, "cannot create a file beside " + path);
  }
  throw_errno(EEXIST, "cannot create a file beside " + path);
}

void write_all(int fd, std::string_view content) {
  const char* at = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t n = ::write(fd, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write failed");
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_file_atomically(const std::string& path, std::string_view content, mode_t mode,
                           bool exact_mode) {
  std::string tmp;
  int fd = create_temporary(path, mode, &tmp);
  try {
    // The umask may only have narrowed the mode; set it exactly where asked.
    if (exact_mode && ::fchmod(fd, mode) != 0) throw_errno(errno, "chmod failed");
    write_all(fd, content);
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(fd) != 0) throw_errno(errno, "fsync failed");
    int closing = fd;
    // Cleared before the close, so that the handler below does not close the same number again
    // after a failed close.
    fd = -1;
    if (::close(closing) != 0) throw_errno(errno, "close failed");
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno(errno, "rename failed");
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // Make the rename itself durable; the new content is in place either way.
  int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

bool parse_temporary_name(std::string_view name, std::string_view* leaf, long long* pid) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kHexDigits = 8;
  if (name.size() < 1 + kSuffix.size() || name.front() != '.' ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  std::string_view rest = name.substr(1, name.size() - 1 - kSuffix.size());  // <leaf>.<pid>.<hex>
  if (rest.size() < kHexDigits + 1) return false;
  for (char c : rest.substr(rest.size() - kHexDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Parsed from the right, since the leaf may hold dots itself: ".a.b.77.0123abcd.tmp" gives leaf
  // "a.b" and pid 77.
  rest.remove_suffix(kHexDigits);
  if (rest.back() != '.') return false;
  rest.remove_suffix(1);  // <leaf>.<pid>
  std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
  std::optional<std::int64_t> value = decimal_digits(rest.substr(dot + 1));
  if (!value) return false;
  *leaf = rest.substr(0, dot);
  *pid = *value;
  return true;
}

int remove_stale_temporaries(const std::string& dir, const std::function<bool(std::string_view leaf)>& ours,
                             std::time_t now) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  // On success the listing owns fd, and closedir closes it; until then fd also serves the calls
  // relative to the directory.
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return 0;
  }
  int removed = 0;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view leaf;
    long long pid = 0;
    if (!parse_temporary_name(entry->d_name, &leaf, &pid) || !ours(leaf)) continue;
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Signal 0 only probes for the process; a failure other than ESRCH, such as EPERM, means that
    // it exists. The range test comes first because kill takes zero and negative pids as process
    // groups, and a larger value would not fit pid_t.
    bool gone = pid <= 0 || pid > INT_MAX || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
    if (!gone && now - st.st_mtime <= kStaleTemporarySeconds) continue;
    removed += ::unlinkat(fd, entry->d_name, 0) == 0;
  }
  ::closedir(listing);
  return removed;
}

int remove_stale_temporaries_of(const std::string& path, std::time_t now) {
  const std::string leaf = leaf_of(path);
  return remove_stale_temporaries(directory_of(path), [&](std::string_view name) { return name == leaf; }, now);
}

std::size_t torn_tail_length(std::string_view content) {
  // "a\nbc" gives 2; content that is empty or ends with a line end gives 0.
  std::size_t end = content.find_last_of("\r\n");
  return end == std::string_view::npos ? content.size() : content.size() - end - 1;
}

namespace {

// Cuts the unended last line of the open file `fd` of `size` bytes, read from its
// end backwards a block at a time; returns the file's new size.
off_t cut_torn_tail(int fd, off_t size) {
  constexpr off_t kBlock = 64 * 1024;
  std::string block(static_cast<std::size_t>(std::min(size, kBlock)), '\0');
  char* buffer = block.data();
  off_t end = size;
  // With 150000 bytes and the last line end at offset 80000, the block from 84464 has none; the
  // next, from 18928, has 4463 bytes after it, so end becomes 84464 - 4463 = 80001.
  while (end > 0) {
    const off_t start = end > kBlock ? end - kBlock : 0;
    const std::size_t want = static_cast<std::size_t>(end - start);
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, buffer + got, want - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_errno(errno, "read failed");
      if (n == 0) throw_errno(EIO, "file shrank while read");
      got += static_cast<std::size_t>(n);
    }
    const std::size_t torn = torn_tail_length(std::string_view(buffer, want));
    // torn equal to want means no line end in this block, so the search moves back; a file with
    // none at all is cut to nothing.
    if (torn < want) {
      end -= static_cast<off_t>(torn);
      break;
    }
    end = start;
  }
  if (end < size && ::ftruncate(fd, end) != 0) throw_errno(errno, "truncate failed");
  return end;
}

}  // namespace

void append_to_file(const std::string& path, std::string_view content, mode_t mode) {
  // Checked before the open, so refused content neither creates the file nor cuts its tail. Empty
  // content passes and still cuts.
  if (!content.empty() && content.back() != '\n') throw std::invalid_argument("an append must end with a line end");
  // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting for one.
  // Read too: the cut looks at the file's end.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) throw_errno(errno, "cannot open " + path);
  try {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw_errno(errno, "cannot stat " + path);
    if (!S_ISREG(st.st_mode)) throw_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path + " is not a regular file");
    // Released by the close, or by the kernel when a writer is killed holding it.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) throw_errno(errno, "cannot lock " + path);
    }
    // The size under the lock: another appender may have written meanwhile.
    if (::fstat(fd, &st) != 0) throw_errno(errno, "cannot stat " + path);
    // O_APPEND puts the write at this offset, which is also where a failed write is rolled back
    // to.
    const off_t end = cut_torn_tail(fd, st.st_size);
    try {
      write_all(fd, content);
    } catch (const std::system_error&) {
      // A write that failed part way (a full disk) takes back what it wrote.
      (void)::ftruncate(fd, end);
      throw;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Outside the try, so a failed close is reported without a second close of the same descriptor.
  if (::close(fd) != 0) throw_errno(errno, "close failed");
}

}  // namespace orbisk
