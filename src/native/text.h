// Text helpers that know no Python.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orbisk {

// Splits at every `sep`, keeping empty parts ("a..b" -> a, "", b; "" -> "").
std::vector<std::string> split_all(std::string_view text, char sep);

}  // namespace orbisk
