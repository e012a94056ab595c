// Integer and float numbers written short, for the tests of the typed books.
#pragma once

#include <cstdint>

#include "native/number.h"

namespace orbisk_test {
inline orbisk::Number I(std::int64_t v) { return orbisk::Number::of_int(v); }
inline orbisk::Number F(double v) { return orbisk::Number::of_float(v); }
}  // namespace orbisk_test
