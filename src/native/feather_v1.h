// The first feather format ("FEA1" at both ends, a flatbuffer table of the
// columns before the last eight bytes) checked before Arrow's reader opens it:
// that reader trusts the table (a column without its values, a category without
// its levels, a buffer past the file's end make it read wild memory), so every
// offset, every table the reader follows and every buffer it cuts out of the
// file is checked here first.
#pragma once

#include <string>
#include <string_view>

namespace orbisk {

// What is wrong with `file` as a first-format feather file; empty when Arrow's
// reader can open it and cut every column's buffers out of it.
std::string check_feather_v1(std::string_view file);

}  // namespace orbisk
