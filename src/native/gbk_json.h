// JSON text given as GBK bytes, read in one pass without decoding the whole
// text first: the terminal's bodies are GBK, and decoding them to text before
// parsing doubles the work.
//
// The reader accepts exactly what the interpreter's json module accepts after a
// GBK decode (whitespace " \t\n\r", NaN, Infinity, -Infinity, strict strings,
// surrogate pairs in \u escapes), and gives up (returns false) on anything else,
// including every error and nesting deeper than kMaxJsonDepth: the caller then
// takes the slow, exact road, which also produces the exact error.  GBK pairs
// are looked up in a table the caller fills from the platform's own codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orbisk {

inline constexpr int kMaxJsonDepth = 64;

// Code point of every GBK pair by (lead << 8 | trail); 0 where the pair is no character.
using GbkPairs = std::vector<char32_t>;

// The builder receives values in document order; each call returns false to give up:
//   null(), boolean(bool), integer(std::string_view digits), real(std::string_view text),
//   nan(), infinity(bool negative), string(const std::u32string&),
//   begin_array(), end_array(), begin_object(), key(const std::u32string&), end_object().
template <typename Builder>
class GbkJsonReader {
 public:
  GbkJsonReader(const std::uint8_t* data, std::size_t size, const GbkPairs& gbk, Builder& out)
      : p_(data), end_(data + size), gbk_(gbk), out_(out) {}

  // The whole text is one value between optional whitespace.
  bool read() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool literal(std::string_view word) {
    if (std::size_t(end_ - p_) < word.size() || std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }
  static int hex(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(char32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      v = v << 4 | char32_t(h);
    }
    p_ += 4;
    return true;
  }

  // After the opening quote; leaves p_ after the closing one.
  bool string_body(std::u32string& s) {
    s.clear();
    while (p_ < end_) {
      std::uint8_t c = *p_++;
      if (c == '"') return true;
      if (c < 0x20) return false;  // control characters are not allowed in strict strings
      if (c >= 0x80) {
        if (p_ == end_) return false;
        char32_t cp = gbk_[std::size_t(c) << 8 | *p_++];
        if (cp == 0) return false;
        s.push_back(cp);
        continue;
      }
      if (c != '\\') {
        s.push_back(c);
        continue;
      }
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          char32_t v;
          if (!hex4(v)) return false;
          // A high surrogate followed by an escaped low one is one character.
          if (v >= 0xD800 && v <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const std::uint8_t* at = p_;
            p_ += 2;
            char32_t low;
            if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
            } else {
              p_ = at;
            }
          }
          s.push_back(v);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  static bool digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

  bool number() {
    const std::uint8_t* start = p_;
    if (*p_ == '-') {
      ++p_;
      if (literal("Infinity")) return out_.infinity(true);
    }
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    bool real = false;
    if (end_ - p_ >= 2 && *p_ == '.' && digit(p_[1])) {
      real = true;
      p_ += 2;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      const std::uint8_t* e = p_ + 1;
      if (e < end_ && (*e == '+' || *e == '-')) ++e;
      if (e < end_ && digit(*e)) {
        real = true;
        p_ = e;
        while (p_ < end_ && digit(*p_)) ++p_;
      }
    }
    std::string_view text(reinterpret_cast<const char*>(start), std::size_t(p_ - start));
    return real ? out_.real(text) : out_.integer(text);
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        ++p_;
        return string_body(text_) && out_.string(text_);
      case '{':
        return container(depth + 1, true);
      case '[':
        return container(depth + 1, false);
      case 'n':
        return literal("null") && out_.null();
      case 't':
        return literal("true") && out_.boolean(true);
      case 'f':
        return literal("false") && out_.boolean(false);
      case 'N':
        return literal("NaN") && out_.nan();
      case 'I':
        return literal("Infinity") && out_.infinity(false);
      default:
        return (*p_ == '-' || digit(*p_)) && number();
    }
  }

  // A key and its colon, before a member's value.
  bool member_key() {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    if (!string_body(text_) || !out_.key(text_)) return false;
    skip_space();
    if (p_ == end_ || *p_++ != ':') return false;
    skip_space();
    return true;
  }

  // An array or an object: members separated by commas up to the closing bracket.
  bool container(int depth, bool is_object) {
    if (depth > kMaxJsonDepth) return false;
    const std::uint8_t close = is_object ? '}' : ']';
    ++p_;
    if (!(is_object ? out_.begin_object() : out_.begin_array())) return false;
    skip_space();
    bool empty = p_ < end_ && *p_ == close;
    while (!empty) {
      if ((is_object && !member_key()) || !value(depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == close) break;
      if (*p_++ != ',') return false;
      skip_space();
    }
    ++p_;
    return is_object ? out_.end_object() : out_.end_array();
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const GbkPairs& gbk_;
  Builder& out_;
  std::u32string text_;
};

template <typename Builder>
bool read_gbk_json(const std::uint8_t* data, std::size_t size, const GbkPairs& gbk, Builder& out) {
  return GbkJsonReader<Builder>(data, size, gbk, out).read();
}

}  // namespace orbisk
