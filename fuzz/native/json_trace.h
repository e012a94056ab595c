// What the JSON reader gives, kept as a list of events, and written back as
// plain ASCII JSON (every other character escaped), for the targets that read
// JSON to compare one reading with another.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

struct JsonTrace {
  struct Event {
    char kind;             // n t f N (NaN) I (Infinity) J (-Infinity) i r s k [ ] { }
    std::string text;      // of a number
    std::u32string chars;  // of a string or key
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events;

  bool add(char kind, std::string_view text = {}, const std::u32string& chars = {}) {
    events.push_back({kind, std::string(text), chars});
    return true;
  }
  bool null() { return add('n'); }
  bool boolean(bool b) { return add(b ? 't' : 'f'); }
  bool integer(std::string_view d) { return add('i', d); }
  bool real(std::string_view d) { return add('r', d); }
  bool nan() { return add('N'); }
  bool infinity(bool negative) { return add(negative ? 'J' : 'I'); }
  bool string(const std::u32string& s) { return add('s', {}, s); }
  bool begin_array() { return add('['); }
  bool end_array() { return add(']'); }
  bool begin_object() { return add('{'); }
  bool key(const std::u32string& s) { return add('k', {}, s); }
  bool end_object() { return add('}'); }

  // The deepest nesting of arrays and objects.
  int depth() const {
    int d = 0, most = 0;
    for (const Event& e : events) {
      if (e.kind == '[' || e.kind == '{') most = std::max(most, ++d);
      if (e.kind == ']' || e.kind == '}') --d;
    }
    return most;
  }

  static void quoted(std::string& out, const std::u32string& s) {
    out += '"';
    auto unit = [&](unsigned u) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    };
    for (char32_t c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else if (c > 0xFFFF) {
        unit(0xD800 + ((c - 0x10000) >> 10));
        unit(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        unit(c);
      }
    }
    out += '"';
  }

  // The events as one JSON text of ASCII characters.
  std::string ascii_json() const {
    std::string out;
    std::vector<int> counts;  // items so far in each open container
    auto before_item = [&] {
      if (!counts.empty() && counts.back()++ > 0) out += ',';
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      const bool value_of_key = i > 0 && events[i - 1].kind == 'k';
      switch (e.kind) {
        case ']': case '}': out += e.kind; counts.pop_back(); continue;
        case 'k': before_item(); quoted(out, e.chars); out += ':'; continue;
        default: break;
      }
      if (!value_of_key) before_item();
      switch (e.kind) {
        case 'n': out += "null"; break;
        case 't': out += "true"; break;
        case 'f': out += "false"; break;
        case 'N': out += "NaN"; break;
        case 'I': out += "Infinity"; break;
        case 'J': out += "-Infinity"; break;
        case 'i': case 'r': out += e.text; break;
        case 's': quoted(out, e.chars); break;
        case '[': case '{': out += e.kind; counts.push_back(0); break;
        default: break;
      }
    }
    return out;
  }
};

}  // namespace fuzz
