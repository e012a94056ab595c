// Reads of outside files (configuration, tokens, dataset chunks, cache entries)
// that neither block nor run away: only a regular file is read (a FIFO opens at
// once and is then refused, as are devices and directories), reads are bounded,
// and a link at the last component of the path is refused unless the caller
// follows it on purpose (a user's own configuration file may be a link; a file
// inside a data tree may not).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orbisk {

enum class Links { kRefuse, kFollow };

// An open regular file.  On failure error() is the errno and why() says more
// where errno alone would mislead ("not a regular file", "a link, ...").
class RegularFile {
 public:
  explicit RegularFile(const std::string& path, Links links = Links::kRefuse);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  bool ok() const { return fd_ >= 0 && error_ == 0; }
  int error() const { return error_; }
  const char* why() const { return why_; }
  // The size when opened.
  std::int64_t size() const { return size_; }
  // Reads exactly `n` bytes at `offset` into `out`; false (error set) on a short read.
  bool read_at(std::int64_t offset, std::size_t n, char* out);
  // The whole file from its start to its end as read now (not as its size said
  // when opened) into `out`; false with EFBIG when it holds more than `max_bytes`.
  bool read_all(std::size_t max_bytes, std::string& out);

 private:
  int fd_ = -1;
  int error_ = 0;
  const char* why_ = nullptr;
  std::int64_t size_ = 0;
};

// The whole regular file at `path` into `out` when it holds at most `max_bytes`
// (EFBIG otherwise); false with `error` and `why` as for RegularFile on failure.
bool read_whole(const std::string& path, std::size_t max_bytes, std::string& out, int& error, const char*& why,
                Links links = Links::kRefuse);

}  // namespace orbisk
