// Dates and times as the research functions read and write them: calendar dates
// of the proleptic Gregorian calendar (from <chrono>), compact dates ("20210104"),
// window bounds ("2021-01-04 09:30:00") and minute texts ("20210104 09:30:00").
// Times are naive nanoseconds since 1970-01-01 00:00:00.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbisk {

struct CivilDate {
  int year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 of a valid date, and back.
inline std::int64_t days_from_civil(const CivilDate& d) {
  using namespace std::chrono;
  const year_month_day ymd{year{d.year}, month{static_cast<unsigned>(d.month)}, day{static_cast<unsigned>(d.day)}};
  return sys_days{ymd}.time_since_epoch().count();
}

inline CivilDate civil_from_days(std::int64_t days_since_epoch) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{days_since_epoch}}};
  return CivilDate{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

// ISO weekday: Monday 1 .. Sunday 7.
inline int iso_weekday(const CivilDate& d) {
  using namespace std::chrono;
  return static_cast<int>(weekday{sys_days{days{days_from_civil(d)}}}.iso_encoding());
}

// Whether year, month and day name a day of the calendar.
inline bool is_valid_date(int y, int m, int d) {
  using namespace std::chrono;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  return year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}.ok();
}

// The last day of a month.
inline int last_day_of(int y, int m) {
  using namespace std::chrono;
  return static_cast<int>(static_cast<unsigned>(year_month_day_last{year{y}, month_day_last{month{static_cast<unsigned>(m)}}}.day()));
}

// The date of the first eight characters of `text` when they are eight digits
// that name a day (what "%Y%m%d" reads of them); nothing otherwise.
std::optional<CivilDate> compact_date(std::string_view text);

// Nanoseconds of a window bound "YYYY-MM-DD HH:MM:SS" (the whole text), for the
// years a nanosecond count holds whole (1678 to 2261); nothing for any other text.
std::optional<std::int64_t> day_time_nanos(std::string_view text);

// "YYYYMMDD HH:MM:00" of the minute of `ns`.
std::string minute_text(std::int64_t ns);

}  // namespace orbisk
