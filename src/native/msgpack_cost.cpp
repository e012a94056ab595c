#include "native/msgpack_cost.h"

#include <vector>

namespace orbisk {
namespace {

// Sizes of the objects a decoder makes (CPython, 64-bit), rounded down.
constexpr std::uint64_t kSlot = 8;
constexpr std::uint64_t kList = 56;
constexpr std::uint64_t kDict = 64;
constexpr std::uint64_t kDictEntry = 24;  // per declared pair: hash, key and value slots
constexpr std::uint64_t kInt = 28;
constexpr std::uint64_t kFloat = 24;
constexpr std::uint64_t kText = 49;
constexpr std::uint64_t kBytes = 33;
constexpr std::uint64_t kExtension = 64;

class Walk {
 public:
  Walk(std::string_view data, std::uint64_t max_length, std::size_t max_depth, std::uint64_t limit)
      : data_(data), max_length_(max_length), max_depth_(max_depth), limit_(limit) {}

  std::uint64_t run() {
    while (cost_ <= limit_) {
      if (at_ >= data_.size()) break;
      const unsigned b = byte(at_++);
      bool done;
      if (b <= 0x7F || b >= 0xE0 || b == 0xC0 || b == 0xC2 || b == 0xC3) {
        done = item(0);
      } else if (b >= 0x80 && b <= 0x8F) {
        done = container(b & 0x0F, true);
      } else if (b >= 0x90 && b <= 0x9F) {
        done = container(b & 0x0F, false);
      } else if (b >= 0xA0 && b <= 0xBF) {
        done = payload(b & 0x1F, 0, kText);
      } else {
        switch (b) {
          case 0xC4: case 0xC5: case 0xC6: done = sized(b - 0xC4, 0, kBytes); break;
          case 0xC7: case 0xC8: case 0xC9: done = sized(b - 0xC7, 1, kExtension); break;
          case 0xCA: done = fixed(4, kFloat); break;
          case 0xCB: done = fixed(8, kFloat); break;
          case 0xCC: done = fixed(1, 0); break;
          case 0xCD: done = fixed(2, kInt); break;
          case 0xCE: done = fixed(4, kInt); break;
          case 0xCF: done = fixed(8, kInt); break;
          case 0xD0: done = fixed(1, 0); break;
          case 0xD1: done = fixed(2, kInt); break;
          case 0xD2: done = fixed(4, kInt); break;
          case 0xD3: done = fixed(8, kInt); break;
          case 0xD4: done = fixed(2, kExtension); break;
          case 0xD5: done = fixed(3, kExtension); break;
          case 0xD6: done = fixed(5, kExtension); break;
          case 0xD7: done = fixed(9, kExtension); break;
          case 0xD8: done = fixed(17, kExtension); break;
          case 0xD9: case 0xDA: case 0xDB: done = sized(b - 0xD9, 0, kText); break;
          case 0xDC: case 0xDD: done = counted(b == 0xDC ? 2 : 4, false); break;
          case 0xDE: case 0xDF: done = counted(b == 0xDE ? 2 : 4, true); break;
          default: done = true; break;  // 0xC1 is no MessagePack
        }
      }
      if (done) break;
    }
    return cost_;
  }

 private:
  unsigned byte(std::size_t i) const { return static_cast<unsigned char>(data_[i]); }
  bool has(std::uint64_t n) const { return data_.size() - at_ >= n; }
  std::uint64_t big_endian(std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | byte(at_ + i);
    at_ += width;
    return v;
  }

  // One object finished, of `cost` bytes: true once the first object is whole.
  bool item(std::uint64_t cost) {
    cost_ += cost;
    while (!open_.empty()) {
      if (--open_.back() > 0) return false;
      open_.pop_back();
    }
    return true;
  }
  // A fixed-size value of `width` bytes after its type byte.
  bool fixed(std::size_t width, std::uint64_t cost) {
    if (!has(width)) return true;
    at_ += width;
    return item(cost);
  }
  // A string, byte string or extension whose length takes 1, 2 or 4 bytes
  // (`width_code` 0, 1, 2), followed by `extra` bytes (an extension's type).
  bool sized(unsigned width_code, std::size_t extra, std::uint64_t cost) {
    const std::size_t width = std::size_t(1) << width_code;
    if (!has(width)) return true;
    std::uint64_t n = big_endian(width);
    return payload(n, extra, cost);
  }
  bool payload(std::uint64_t n, std::size_t extra, std::uint64_t cost) {
    if (n > max_length_ || !has(n + extra)) return true;
    at_ += n + extra;
    return item(cost + n);
  }
  bool counted(std::size_t width, bool map) {
    if (!has(width)) return true;
    return container(big_endian(width), map);
  }
  bool container(std::uint64_t n, bool map) {
    if (n > max_length_) return true;
    std::uint64_t cost = map ? kDict + n * (kDictEntry + 2 * kSlot) : kList + n * kSlot;
    if (n == 0) return item(cost);
    if (open_.size() >= max_depth_) return true;
    cost_ += cost;
    open_.push_back(map ? 2 * n : n);
    return false;
  }

  std::string_view data_;
  std::uint64_t max_length_;
  std::size_t max_depth_;
  std::uint64_t limit_;
  std::size_t at_ = 0;
  std::uint64_t cost_ = 0;
  std::vector<std::uint64_t> open_;  // items still to come in each open container
};

}  // namespace

std::uint64_t msgpack_decoded_cost(std::string_view data, std::uint64_t max_length, std::size_t max_depth,
                                   std::uint64_t limit) {
  return Walk(data, max_length, max_depth, limit).run();
}

}  // namespace orbisk
