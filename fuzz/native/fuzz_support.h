// What the native fuzz targets share: the input read as a stream of choices,
// and the check that turns a disagreement with a reference into a finding.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// A disagreement is a crash for libFuzzer: the input is kept as a finding.
[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: the reference disagrees: %s\n", file, line, what);
  std::abort();
}
#define FUZZ_CHECK(cond)                                 \
  do {                                                   \
    if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (0)

// The fuzzer's bytes taken from the front, a few at a time; what is left once
// the choices are made is the data under test.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

  std::size_t left() const { return n_; }
  bool empty() const { return n_ == 0; }

  // An unsigned value of up to 8 bytes, little-endian; missing bytes read as zero.
  std::uint64_t bits(std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(byte()) << (8 * i);
    return v;
  }
  std::uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  bool flag() { return (byte() & 1) != 0; }
  // A value in [lo, hi].
  std::uint64_t range(std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t span = hi - lo;
    const std::uint64_t v = bits(span < 256 ? 1 : span < 65536 ? 2 : span < (1ull << 32) ? 4 : 8);
    return span == ~0ull ? v : lo + v % (span + 1);
  }
  // The next `count` bytes (fewer when the input ends).
  std::string_view take(std::size_t count) {
    if (count > n_) count = n_;
    std::string_view out(reinterpret_cast<const char*>(p_), count);
    p_ += count;
    n_ -= count;
    return out;
  }
  std::string_view rest() { return take(n_); }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// A directory of the process's own for the files a target writes, removed when
// the process ends: in memory where the system has a place for that.
inline std::string scratch_dir(const char* what) {
  struct Removed {
    std::string path;
    ~Removed() { std::filesystem::remove_all(path); }
  };
  struct stat st;
  std::string name = (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm/" : "/tmp/");
  name += std::string("orbisk-fuzz-") + what + "-XXXXXX";
  static Removed dir{::mkdtemp(name.data())};
  ::mkdir((dir.path + "/data").c_str(), 0700);
  return dir.path;
}

// Bytes copied to a buffer of exactly their size: a read past the end is an
// overflow AddressSanitizer sees.
inline std::vector<unsigned char> exact(std::string_view s) { return std::vector<unsigned char>(s.begin(), s.end()); }

}  // namespace fuzz
