#include "native/bar_rules.h"

namespace orbisk {

std::string_view unalias_frequency(std::string_view frequency) {
  if (frequency == "day") return "1d";
  if (frequency == "minute") return "1m";
  return frequency;
}

int opening_bar_shift_minutes(int minute) {
  // minute modulo -30 with the sign of the divisor: 0 on a mark, else -29 .. -1.
  int r = minute % 30 == 0 ? 0 : minute % 30 - 30;
  return 1 - r;
}

}  // namespace orbisk
