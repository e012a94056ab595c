/*
 * Reads the system clock, splits its seconds into local calendar fields and packs those as a
 * zoneless count, dropping digits below a microsecond.
 */
#include "native/civil_time.h"

#include <time.h>

namespace orbisk {

std::int64_t local_wall_ns() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  const time_t seconds = ts.tv_sec;
  ::localtime_r(&seconds, &tm);
  const CivilTime t{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<int>(ts.tv_nsec / 1000)};
  return ns_from_civil(t).value();
}

}  // namespace orbisk
