/*
 * Splits, counts and converts text in single passes over its bytes. GB2312 decoding looks each
 * pair up in a table built once from iconv and writes the result through append_utf8. The two JSON
 * helpers share outside_strings, which tracks quotes and escapes and lets a callback end the walk
 * early; they judge structure only and do not parse.
 */
#include "native/text.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace orbisk {

std::vector<std::string> split_all(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    // May equal text.size(), where find gives npos and substr an empty view: a trailing separator
    // thus yields a last empty part.
    start = at + 1;
  }
}

std::optional<std::int64_t> decimal_digits(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::size_t offset_from_end(std::string_view text, std::size_t back) {
  std::size_t i = text.size();
  while (back > 0 && i > 0) {
    --i;
    // Bytes of the form 10xxxxxx continue a character and are not counted. For "aé" (61 C3 A9) and
    // back 1, A9 is passed over, C3 counts, and the result is 1.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) --back;
  }
  return back > 0 ? 0 : i;
}

// The lead byte carries the top bits and each following byte six more: U+4E2D gives E4 (0xE0 | 4),
// B8 (0x80 | 0x38), AD (0x80 | 0x2D).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// 94 values per byte, so the table has 94 * 94 = 8836 entries, stored row by row by lead byte.
constexpr int kGbFirst = 0xA1, kGbSpan = 0xFE - 0xA1 + 1;
using GbTable = std::array<char32_t, kGbSpan * kGbSpan>;  // 0: not assigned

// Every two-byte sequence asked of the C library's converter once, so decoding
// is a table lookup; without the converter the table stays empty and every
// non-ASCII byte is refused.
GbTable make_gb_table() {
  GbTable table{};
  iconv_t cd = iconv_open("UTF-32LE", "GB2312");
  if (cd == reinterpret_cast<iconv_t>(-1)) return table;
  for (int lead = 0; lead < kGbSpan; ++lead) {
    for (int trail = 0; trail < kGbSpan; ++trail) {
      char in[2] = {static_cast<char>(kGbFirst + lead), static_cast<char>(kGbFirst + trail)};
      unsigned char out[8] = {};
      char* ip = in;
      char* op = reinterpret_cast<char*>(out);
      std::size_t il = sizeof in, ol = sizeof out;
      // Puts the converter back in its initial state, so a pair that failed cannot affect the next
      // one.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      // Accepts a pair only when both bytes were consumed and exactly one 4-byte code point came
      // out; otherwise the entry stays 0.
      if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1) || il != 0 || ol != 4) continue;
      table[lead * kGbSpan + trail] = char32_t(out[0]) | char32_t(out[1]) << 8 | char32_t(out[2]) << 16 |
                                      char32_t(out[3]) << 24;
    }
  }
  iconv_close(cd);
  return table;
}

const GbTable& gb_table() {
  // A function-local static: built on the first call, once even when threads race for it.
  static const GbTable table = make_gb_table();
  return table;
}

}  // namespace

bool gb2312_to_utf8(std::string_view in, std::string* out) {
  const GbTable& table = gb_table();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  out->clear();
  // A starting size only; a pair often becomes three UTF-8 bytes, and append grows the string when
  // needed.
  out->reserve(n + n / 4);
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && p[run] < 0x80) ++run;
    out->append(in.data() + i, run - i);
    i = run;
    if (i >= n) break;
    if (i + 1 >= n) return false;
    // D6 D0 gives lead 53 and trail 47, so entry 53 * 94 + 47 = 5029, which is U+4E2D.
    int lead = p[i] - kGbFirst, trail = p[i + 1] - kGbFirst;
    if (lead < 0 || lead >= kGbSpan || trail < 0 || trail >= kGbSpan) return false;
    char32_t cp = table[lead * kGbSpan + trail];
    if (cp == 0) return false;
    append_utf8(*out, cp);
    i += 2;
  }
  return true;
}

namespace {

// Calls `visit` with each character of JSON text outside its strings (the quotes
// not included) until it returns false; true when the text ends inside a string.
template <typename Visit>
bool outside_strings(std::string_view text, Visit&& visit) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (!visit(c)) {
      break;
    }
  }
  return in_string;
}

}  // namespace

std::size_t json_object_count(std::string_view text, std::size_t stop_after) {
  std::size_t count = 0;
  // Only "{" raises the count, and the walk ends once it passes stop_after, so the result is at
  // most stop_after + 1.
  outside_strings(text, [&](char c) { return c != '{' || ++count <= stop_after; });
  return count;
}

std::vector<std::string_view> text_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // The next of each at or after `at` (npos, above every position: none left).
  std::size_t newline = content.find('\n'), carriage = content.find('\r');
  while (at < content.size()) {
    // Searched again only once passed. npos is never below `at`, so a kind of line end that is
    // absent is not looked for on every line.
    if (newline < at) newline = content.find('\n', at);
    if (carriage < at) carriage = content.find('\r', at);
    std::size_t end = std::min(newline, carriage);
    std::size_t next = content.size();
    if (end != std::string_view::npos) {
      next = end + 1;
      if (content[end] == '\r' && next < content.size() && content[next] == '\n') ++next;
    }
    lines.push_back(content.substr(at, next - at));
    at = next;
  }
  return lines;
}

bool json_line_is_closed(std::string_view line) {
  std::size_t depth = 0;
  bool closed = true;
  bool in_string = outside_strings(line, [&](char c) {
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      // At depth 0 this sets closed to false and wraps depth around; the walk then ends, and the
      // return tests closed first, so the wrapped value has no effect.
      closed = depth-- > 0;
    } else if (c == ',') {
      closed = depth > 0;
    }
    return closed;
  });
  return closed && depth == 0 && !in_string;
}

}  // namespace orbisk
