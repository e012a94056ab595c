#include "native/frequency.h"

namespace orbisk {

char Frequency::date_type() const {
  if (letter.size() != 1) return 0;
  const char c = letter[0];
  return c == 'd' || c == 'm' || c == 'k' ? c : 0;
}

Frequency parse_frequency(std::string_view text) {
  Frequency f;
  if (text.empty()) return f;
  // The last code point starts at the last byte that is no continuation byte.
  std::size_t at = text.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  f.letter = text.substr(at);
  f.count = text.substr(0, at);
  if (f.count.empty() || f.count.size() > 18) return f;
  std::int64_t step = 0;
  for (char c : f.count) {
    if (c < '0' || c > '9') return f;
    step = step * 10 + (c - '0');
  }
  f.step = step;
  return f;
}

}  // namespace orbisk
