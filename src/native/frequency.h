// A frequency text as the data source and the research functions read it: a
// whole number followed by one date-type letter ("1d", "5m", "120m"), the
// letter choosing the store and the number the bars that make one.  Read once
// per request: the letter is the text's last character, the count the text
// before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orbisk {

struct Frequency {
  std::string_view letter;  // the last character (one code point of the UTF-8 text); empty for ""
  std::string_view count;   // the text before it
  // `count` as a number when it is plain decimal digits (at most 18 of them);
  // any other count ("tic" of "tick", " 5", "+5") is read by the caller's rules.
  std::optional<std::int64_t> step;

  // The date type for the stores: 'd', 'm' or 'k' for those one-letter types, 0 for any other.
  char date_type() const;
};

// Views into `text`, which must be valid UTF-8 and outlive the result.
Frequency parse_frequency(std::string_view text);

}  // namespace orbisk
