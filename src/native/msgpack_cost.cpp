#include "native/msgpack_cost.h"

#include <bit>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orbisk {
namespace {

// Sizes of the objects the decoder makes.
constexpr std::uint64_t kSlot = 8;  // a list's item
constexpr std::uint64_t kList = 56;
constexpr std::uint64_t kDict = 64;
constexpr std::uint64_t kFloat = 24;
constexpr std::uint64_t kExtension = 64;
constexpr std::uint64_t kTimestamp = 48;

// An int of this sign and magnitude: 24 bytes and 4 per 30-bit digit.
std::uint64_t integer(bool negative, std::uint64_t magnitude) {
  if (negative ? magnitude <= 5 : magnitude <= 256) return 0;
  const std::uint64_t digits = (static_cast<std::uint64_t>(std::bit_width(magnitude)) + 29) / 30;
  return 24 + 4 * digits;
}

// Text decoded from `n` bytes of UTF-8.
std::uint64_t text_of(const unsigned char* utf8, std::uint64_t n) {
  std::uint64_t chars = 0;
  unsigned width = 1;
  bool ascii = true;
  for (std::uint64_t i = 0; i < n; ++i) {
    const unsigned b = utf8[i];
    if ((b & 0xC0) != 0x80) ++chars;
    if (b < 0x80) continue;
    ascii = false;
    // The lead byte bounds the character: up to U+00FF, U+FFFF, or beyond.
    if (b >= 0xF0) width = 4;
    else if (b >= 0xC4 && width < 2) width = 2;
  }
  if (chars <= 1 && width == 1) return 0;
  if (ascii) return 49 + n;
  return 72 + (chars + 1) * width;
}

// Bytes of `n` bytes.
std::uint64_t bytes(std::uint64_t n) { return n <= 1 ? 0 : 33 + n; }

// A dict and the table that holds `pairs` pairs, grown by insertion from empty.
std::uint64_t dict(std::uint64_t pairs) {
  if (pairs == 0) return kDict;
  // A table of `size` slots holds two thirds of them; it doubles when full.
  std::uint64_t size = 8;
  while (size * 2 / 3 < pairs) size *= 2;
  const std::uint64_t index = size <= 128 ? 1 : size <= 32768 ? 2 : size <= (std::uint64_t{1} << 31) ? 4 : 8;
  // The table's header, its index, and an entry of key and value per usable slot.
  return kDict + 32 + size * index + size * 2 / 3 * 16;
}

// Text keys remembered, to charge each spelling once: past this many, every
// further one is charged.
constexpr std::size_t kMaxKeys = 1 << 16;

class Walk {
 public:
  Walk(std::string_view data, std::uint64_t max_length, std::size_t max_depth, std::uint64_t limit)
      : data_(data), max_length_(max_length), max_depth_(max_depth), limit_(limit) {}

  std::uint64_t run() {
    while (cost_ <= limit_) {
      if (at_ >= data_.size()) break;
      const unsigned b = byte(at_++);
      bool done;
      if (b <= 0x7F) {
        done = item(0);
      } else if (b >= 0xE0) {
        done = item(integer(true, 256 - b));
      } else if (b <= 0x8F) {
        done = container(b & 0x0F, true);
      } else if (b <= 0x9F) {
        done = container(b & 0x0F, false);
      } else if (b <= 0xBF) {
        done = text(b & 0x1F);
      } else {
        switch (b) {
          case 0xC0: case 0xC2: case 0xC3: done = item(0); break;
          case 0xC4: case 0xC5: case 0xC6: done = sized(b - 0xC4, Payload::kBytes); break;
          case 0xC7: case 0xC8: case 0xC9: done = sized(b - 0xC7, Payload::kExtension); break;
          case 0xCA: done = skipped(4, kFloat); break;
          case 0xCB: done = skipped(8, kFloat); break;
          case 0xCC: case 0xCD: case 0xCE: case 0xCF: done = whole(std::size_t{1} << (b - 0xCC), false); break;
          case 0xD0: case 0xD1: case 0xD2: case 0xD3: done = whole(std::size_t{1} << (b - 0xD0), true); break;
          case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8: done = extension(std::size_t{1} << (b - 0xD4)); break;
          case 0xD9: case 0xDA: case 0xDB: done = sized(b - 0xD9, Payload::kText); break;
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
  enum class Payload { kText, kBytes, kExtension };
  struct Open {
    std::uint64_t left;  // items still to come
    bool map;
  };

  unsigned byte(std::size_t i) const { return static_cast<unsigned char>(data_[i]); }
  const unsigned char* here() const { return reinterpret_cast<const unsigned char*>(data_.data()) + at_; }
  bool has(std::uint64_t n) const { return data_.size() - at_ >= n; }
  std::uint64_t big_endian(std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | byte(at_ + i);
    at_ += width;
    return v;
  }
  // Whether the next item is a map's key (its pairs' items count down from even).
  bool at_key() const { return !open_.empty() && open_.back().map && open_.back().left % 2 == 0; }

  // One object finished, of `cost` bytes: true once the first object is whole.
  bool item(std::uint64_t cost) {
    cost_ += cost;
    while (!open_.empty()) {
      if (--open_.back().left > 0) return false;
      open_.pop_back();
    }
    return true;
  }
  // A value of `width` bytes after its type byte, not read.
  bool skipped(std::size_t width, std::uint64_t cost) {
    if (!has(width)) return true;
    at_ += width;
    return item(cost);
  }
  // An integer of `width` big-endian bytes.
  bool whole(std::size_t width, bool is_signed) {
    if (!has(width)) return true;
    const std::uint64_t raw = big_endian(width);
    const unsigned bits = 8 * static_cast<unsigned>(width);
    const bool negative = is_signed && (raw >> (bits - 1)) != 0;
    // The magnitude of a negative one: its two's complement within `bits`.
    const std::uint64_t magnitude = negative ? (bits == 64 ? 0 - raw : (std::uint64_t{1} << bits) - raw) : raw;
    return item(integer(negative, magnitude));
  }
  // A fixed extension: its type, then `width` bytes of data.
  bool extension(std::size_t width) { return payload(width, Payload::kExtension); }
  // A string, byte string or extension whose length takes 1, 2 or 4 bytes (`width_code` 0, 1, 2).
  bool sized(unsigned width_code, Payload kind) {
    const std::size_t width = std::size_t(1) << width_code;
    if (!has(width)) return true;
    return payload(big_endian(width), kind);
  }
  bool text(std::uint64_t n) { return payload(n, Payload::kText); }
  bool payload(std::uint64_t n, Payload kind) {
    const std::uint64_t extra = kind == Payload::kExtension ? 1 : 0;  // an extension's type
    if (n > max_length_ || !has(n + extra)) return true;
    std::uint64_t cost = 0;
    if (kind == Payload::kText) {
      cost = at_key() && remembered(std::string_view(data_.data() + at_, n)) ? 0 : text_of(here(), n);
    } else if (kind == Payload::kBytes) {
      cost = bytes(n);
    } else {
      cost = byte(at_) == 0xFF ? timestamp(here() + 1, n) : kExtension + bytes(n);
    }
    at_ += n + extra;
    return item(cost);
  }
  // A time stamp's object and its seconds and nanoseconds, from its 4, 8 or 12 bytes.
  std::uint64_t timestamp(const unsigned char* p, std::uint64_t n) {
    auto be = [&](std::size_t from, std::size_t width) {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < width; ++i) v = v << 8 | p[from + i];
      return v;
    };
    std::uint64_t seconds = 0, nanoseconds = 0;
    bool negative = false;
    if (n == 4) {
      seconds = be(0, 4);
    } else if (n == 8) {
      const std::uint64_t v = be(0, 8);
      nanoseconds = v >> 34;
      seconds = v & ((std::uint64_t{1} << 34) - 1);
    } else if (n == 12) {
      nanoseconds = be(0, 4);
      seconds = be(4, 8);
      negative = (seconds >> 63) != 0;
      if (negative) seconds = 0 - seconds;
    }
    return kTimestamp + integer(negative, seconds) + integer(false, nanoseconds);
  }
  // Whether an earlier key of the object spelled `key`; remembers it otherwise.
  bool remembered(std::string_view key) {
    if (keys_.count(key) != 0) return true;
    if (keys_.size() < kMaxKeys) keys_.insert(key);
    return false;
  }
  bool counted(std::size_t width, bool map) {
    if (!has(width)) return true;
    return container(big_endian(width), map);
  }
  bool container(std::uint64_t n, bool map) {
    if (n > max_length_) return true;
    const std::uint64_t cost = map ? dict(n) : kList + n * kSlot;
    if (n == 0) return item(cost);
    if (open_.size() >= max_depth_) return true;
    cost_ += cost;
    open_.push_back({map ? 2 * n : n, map});
    return false;
  }

  std::string_view data_;
  std::uint64_t max_length_;
  std::size_t max_depth_;
  std::uint64_t limit_;
  std::size_t at_ = 0;
  std::uint64_t cost_ = 0;
  std::vector<Open> open_;
  std::unordered_set<std::string_view> keys_;
};

}  // namespace

std::uint64_t msgpack_decoded_cost(std::string_view data, std::uint64_t max_length, std::size_t max_depth,
                                   std::uint64_t limit) {
  return Walk(data, max_length, max_depth, limit).run();
}

}  // namespace orbisk
