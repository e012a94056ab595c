/*
 * Cuts a frequency text before its last code point: "120m" gives count "120", step 120 and letter
 * "m", which date_type() turns into a store's type.
 */
#include "native/frequency.h"

#include "native/text.h"

namespace orbisk {

char Frequency::date_type() const {
  if (letter.size() != 1) return 0;
  const char c = letter[0];
  return c == 'd' || c == 'm' || c == 'k' ? c : 0;
}

Frequency parse_frequency(std::string_view text) {
  Frequency f;
  if (text.empty()) return f;
  const std::size_t at = offset_from_end(text, 1);
  f.letter = text.substr(at);
  f.count = text.substr(0, at);
  f.step = decimal_digits(f.count);
  return f;
}

}  // namespace orbisk
