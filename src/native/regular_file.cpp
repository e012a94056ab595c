/*
 * Opens a path once, checks the opened descriptor itself, and serves every read from that
 * descriptor, so the file checked is the file read. The constructor leaves either a usable
 * descriptor or -1 with the cause in error_, and both readers return false at once on -1. A failed
 * read also sets error_, which no later read clears, so ok() stays false though the descriptor
 * remains open.
 */
#include "native/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orbisk {

RegularFile::RegularFile(const std::string& path, Links links) {
  // O_NONBLOCK: a FIFO must not wait for a writer; O_NOFOLLOW: a link is refused,
  // whatever it points at.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  fd_ = ::open(path.c_str(), flags);
  if (fd_ < 0) {
    error_ = errno;
    if (error_ == ELOOP && links == Links::kRefuse) why_ = "a link, not a regular file";
    return;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    error_ = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error_ = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    why_ = "not a regular file";
  } else {
    size_ = static_cast<std::int64_t>(st.st_size);
  }
  // error_ already holds the cause, so close() cannot overwrite it; -1 keeps the destructor from
  // closing twice.
  if (error_ != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RegularFile::read_at(std::int64_t offset, std::size_t n, char* out) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < n) {
    // pread may return fewer bytes than asked, so the loop resumes at offset + done.
    ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    if (got == 0) {
      error_ = EIO;
      why_ = "file ended early (changed while read)";
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool RegularFile::read_all(std::size_t max_bytes, std::string& out) {
  out.clear();
  if (fd_ < 0) return false;
  // The size when opened is a hint: the file may have grown or shrunk since.
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(size_, 0)), max_bytes) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == out.size()) {
      if (done > max_bytes) break;
      // The buffer may reach one byte past the limit, which tells a full file from an oversized
      // one: with max_bytes 10, an 11th byte read means EFBIG.
      out.resize(std::min(out.size() * 2 + 4096, max_bytes + 1));
    }
    ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      out.clear();
      return false;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done > max_bytes) {
    error_ = EFBIG;
    why_ = "file too large";
    out.clear();
    return false;
  }
  out.resize(done);
  return true;
}

bool read_whole(const std::string& path, std::size_t max_bytes, std::string& out, int& error, const char*& why,
                Links links) {
  RegularFile file(path, links);
  bool read = file.ok() && file.read_all(max_bytes, out);
  // On success error is 0 and why is null.
  error = file.error();
  why = file.why();
  return read;
}

}  // namespace orbisk
