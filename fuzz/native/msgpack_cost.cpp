// The MessagePack pre-scan's count against a model of what msgpack's decoder
// makes as the platform client runs it (lists; text decoded strictly as UTF-8;
// keys text or bytes, text keys interned; ExtType for codes 0..127, Timestamp
// for -1): a decoder written out here that walks the object recursively and
// adds up CPython's sizes of the objects it would make.  For a reply that
// decodes, the count is what the model makes; for one that fails on the way,
// the count is never less than what was made before it failed.
#include <set>
#include <string>

#include "fuzz_support.h"
#include "native/msgpack_cost.h"

namespace {

constexpr std::size_t kInternedKeys = 1 << 16;  // the pre-scan's memory of key spellings

// CPython's sizes (3.11; sys.getsizeof) of what the decoder makes.
std::uint64_t int_size(bool negative, std::uint64_t magnitude) {
  if ((negative && magnitude <= 5) || (!negative && magnitude <= 256)) return 0;  // the shared small ints
  std::uint64_t digits = 0;
  for (std::uint64_t m = magnitude; m != 0; m >>= 30) ++digits;
  return 24 + 4 * digits;
}

// Text of `chars` code points, the largest `widest`: ASCII compact, else one,
// two or four bytes a character; empty text and one Latin-1 character shared.
std::uint64_t str_size(std::uint64_t chars, char32_t widest) {
  if (chars == 0 || (chars == 1 && widest < 256)) return 0;
  if (widest < 128) return 48 + chars + 1;
  const std::uint64_t width = widest < 256 ? 1 : widest < 65536 ? 2 : 4;
  return 72 + (chars + 1) * width;
}

std::uint64_t bytes_size(std::uint64_t n) { return n <= 1 ? 0 : 33 + n; }

// A dict's table after `pairs` insertions of new keys: 8 slots at the first,
// and whenever the usable two thirds are full, the least power of two of at
// least three times the pairs in it.
std::uint64_t dict_table_size(std::uint64_t pairs) {
  if (pairs == 0) return 0;
  std::uint64_t slots = 8;
  for (std::uint64_t used = 1; used < pairs; ++used) {
    if (used == slots * 2 / 3) {
      std::uint64_t grown = 1;
      while (grown < used * 3) grown <<= 1;
      slots = grown;
    }
  }
  const std::uint64_t index = slots < (1u << 8) ? 1 : slots < (1u << 16) ? 2 : slots < (1ull << 32) ? 4 : 8;
  return 32 + slots * index + slots * 2 / 3 * 16;
}

// Strict UTF-8 as the interpreter decodes it: the code points' count and the
// largest; false for anything it refuses.
bool utf8_text(std::string_view s, std::uint64_t& chars, char32_t& widest) {
  chars = 0;
  widest = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr char32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    widest = std::max(widest, cp);
    ++chars;
    i += len;
  }
  return true;
}

class Model {
 public:
  Model(std::string_view data, std::uint64_t max_length, std::size_t max_depth)
      : d_(data), max_length_(max_length), max_depth_(max_depth) {}

  bool decodes() { return value(0, false); }
  std::uint64_t made = 0;
  // The pre-scan charges more than was made: a key given twice (the dict keeps
  // one), or more key spellings than it remembers.
  bool charged_more = false;

 private:
  enum Kind { kOther, kText, kBytes };

  bool need(std::size_t n) const { return d_.size() - at_ >= n; }
  std::uint64_t be(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(d_[at_ + i]);
    at_ += n;
    return v;
  }

  // One object; `key` when it is a map's key.  `kind_out` says what it was.
  bool value(std::size_t depth, bool key, Kind* kind_out = nullptr) {
    if (!need(1)) return false;
    const unsigned b = static_cast<unsigned char>(d_[at_++]);
    Kind kind = kOther;
    bool ok;
    if (b <= 0x7F || b >= 0xE0) {
      const std::int64_t v = b <= 0x7F ? b : static_cast<std::int64_t>(b) - 256;
      made += int_size(v < 0, v < 0 ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v));
      ok = true;
    } else if (b >= 0x80 && b <= 0x8F) {
      ok = map(b & 0x0F, depth);
    } else if (b >= 0x90 && b <= 0x9F) {
      ok = array(b & 0x0F, depth);
    } else if (b >= 0xA0 && b <= 0xBF) {
      ok = text(b & 0x1F, key);
      kind = kText;
    } else {
      switch (b) {
        case 0xC0: case 0xC2: case 0xC3: ok = true; break;
        case 0xC4: case 0xC5: case 0xC6: {
          const std::size_t w = std::size_t{1} << (b - 0xC4);
          ok = need(w) && blob(be(w));
          kind = kBytes;
          break;
        }
        case 0xC7: case 0xC8: case 0xC9: {
          const std::size_t w = std::size_t{1} << (b - 0xC7);
          ok = need(w) && extension(be(w));
          break;
        }
        case 0xCA: case 0xCB: ok = need(b == 0xCA ? 4 : 8) && (at_ += b == 0xCA ? 4 : 8, made += 24, true); break;
        case 0xCC: case 0xCD: case 0xCE: case 0xCF: {
          const std::size_t w = std::size_t{1} << (b - 0xCC);
          ok = need(w);
          if (ok) made += int_size(false, be(w));
          break;
        }
        case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
          const std::size_t w = std::size_t{1} << (b - 0xD0);
          ok = need(w);
          if (ok) {
            const std::uint64_t raw = be(w);
            const int shift = 64 - 8 * static_cast<int>(w);
            const std::int64_t v = static_cast<std::int64_t>(raw << shift) >> shift;
            const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            made += int_size(v < 0, magnitude);
          }
          break;
        }
        case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8: ok = extension(std::size_t{1} << (b - 0xD4)); break;
        case 0xD9: case 0xDA: case 0xDB: {
          const std::size_t w = std::size_t{1} << (b - 0xD9);
          ok = need(w) && text(be(w), key);
          kind = kText;
          break;
        }
        case 0xDC: case 0xDD: ok = need(b == 0xDC ? 2 : 4) && array(be(b == 0xDC ? 2 : 4), depth); break;
        case 0xDE: case 0xDF: ok = need(b == 0xDE ? 2 : 4) && map(be(b == 0xDE ? 2 : 4), depth); break;
        default: ok = false; break;
      }
    }
    if (kind_out) *kind_out = kind;
    return ok;
  }

  bool text(std::uint64_t n, bool key) {
    if (n > max_length_ || !need(n)) return false;
    const std::string_view s = d_.substr(at_, n);
    at_ += n;
    payload_ = s;
    std::uint64_t chars;
    char32_t widest;
    if (!utf8_text(s, chars, widest)) return false;
    if (key) {
      // Interned: a spelling the reply gave before is that object again.
      if (interned_.count(std::string(s))) return true;
      if (interned_.size() >= kInternedKeys) charged_more = true;
      interned_.insert(std::string(s));
    }
    made += str_size(chars, widest);
    return true;
  }
  bool blob(std::uint64_t n) {
    if (n > max_length_ || !need(n)) return false;
    payload_ = d_.substr(at_, n);
    at_ += n;
    made += bytes_size(n);
    return true;
  }
  bool extension(std::uint64_t n) {
    if (n > max_length_ || !need(n + 1)) return false;
    const auto code = static_cast<std::int8_t>(d_[at_]);
    ++at_;
    const std::size_t start = at_;
    at_ += n;
    if (code >= 0) {
      made += 64 + bytes_size(n);
      return true;
    }
    if (code != -1) return false;  // ExtType refuses negative codes
    at_ = start;
    std::uint64_t seconds = 0, nanoseconds = 0;
    bool negative = false;
    if (n == 4) {
      seconds = be(4);
    } else if (n == 8) {
      const std::uint64_t v = be(8);
      nanoseconds = v >> 34;
      seconds = v & ((1ull << 34) - 1);
    } else if (n == 12) {
      nanoseconds = be(4);
      const auto s = static_cast<std::int64_t>(be(8));
      negative = s < 0;
      seconds = negative ? 0 - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
    } else {
      at_ = start + n;
      return false;
    }
    if (nanoseconds >= 1000000000) return false;
    made += 48 + int_size(negative, seconds) + int_size(false, nanoseconds);
    return true;
  }
  bool array(std::uint64_t n, std::size_t depth) {
    if (n > max_length_) return false;
    if (n > 0 && depth >= max_depth_) return false;
    made += 56 + 8 * n;  // allocated when its length is read
    for (std::uint64_t i = 0; i < n; ++i)
      if (!value(depth + 1, false)) return false;
    return true;
  }
  bool map(std::uint64_t n, std::size_t depth) {
    if (n > max_length_) return false;
    if (n > 0 && depth >= max_depth_) return false;
    made += 64;
    std::set<std::string> keys;
    bool ok = true;
    for (std::uint64_t i = 0; i < n && ok; ++i) {
      Kind kind;
      ok = value(depth + 1, true, &kind) && (kind == kText || kind == kBytes);
      // The same key twice, however spelt: one entry (text and bytes keys never equal each other).
      const bool again = ok && !keys.insert(std::string(1, kind == kText ? 't' : 'b') + std::string(payload_)).second;
      ok = ok && value(depth + 1, false);
      if (again) charged_more = true;
    }
    // The table grows as pairs go in; what the dict holds when it fails stays counted.
    made += dict_table_size(keys.size());
    return ok;
  }

  std::string_view d_;
  std::uint64_t max_length_;
  std::size_t max_depth_;
  std::size_t at_ = 0;
  std::string_view payload_;  // of the last text or bytes
  std::set<std::string> interned_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint64_t length_choice = in.range(0, 300);
  const std::size_t max_depth = in.flag() ? 1024 : in.range(0, 8);
  const std::uint64_t limit = in.bits(4);
  const std::vector<unsigned char> bytes = fuzz::exact(in.rest());
  const std::string_view reply(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The client's own bound is the reply's size; smaller ones reach the refusals.
  const std::uint64_t max_length = length_choice >= 256 ? reply.size() : length_choice;

  const std::uint64_t charged = orbisk::msgpack_decoded_cost(reply, max_length, max_depth, ~0ull);
  Model model(reply, max_length, max_depth);
  if (model.decodes() && !model.charged_more) {
    FUZZ_CHECK(charged == model.made);
  } else {
    FUZZ_CHECK(charged >= model.made);
  }
  // A limit ends the walk once the count passes it, and changes nothing below it.
  const std::uint64_t bounded = orbisk::msgpack_decoded_cost(reply, max_length, max_depth, limit);
  FUZZ_CHECK(charged <= limit ? bounded == charged : bounded > limit && bounded <= charged);
  return 0;
}
