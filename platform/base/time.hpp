#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace web {

// A point in time together with the zone offset it was given in, over every year a calendar
// date names (the database's years and the days just before year 1 that a zone offset or a
// conversion to UTC reaches). `sec` and `nsec` are the instant: whole seconds since
// 1970-01-01 00:00:00 UTC, rounded down, and the nanoseconds past them (0 to 999,999,999).
// `offset` is what the wall clock of that zone was ahead of UTC (wall = instant + offset).
// Every helper below is exact for any second within ±2^62 and any offset within ±2^31 s.
//
// A default-constructed Time, the empty record's point in time, is 0001-01-01 00:00:00 UTC:
// the zero point of the template language, which IsZero tests. Any Time at that instant is
// zero, in whatever zone it is seen (a database placeholder `0001-01-01 01:00:00+01` too).
struct Time {
  static constexpr std::chrono::sys_seconds kZero{std::chrono::seconds{-62'135'596'800}};

  std::chrono::sys_seconds sec = kZero;
  std::int32_t nsec = 0;
  std::chrono::seconds offset{0};

  constexpr Time() = default;
  constexpr Time(std::chrono::sys_seconds s, std::int32_t ns, std::chrono::seconds off)
      : sec(s), nsec(ns), offset(off) {}
  // The instant `utc` of any clock resolution (sys_days{2024y / 3 / 7} + 9h, a clock reading),
  // split into seconds without a nanosecond count in between, so that every year works.
  template <class Duration>
  constexpr explicit Time(std::chrono::sys_time<Duration> utc,
                          std::chrono::seconds off = std::chrono::seconds{0})
      : sec(std::chrono::floor<std::chrono::seconds>(utc)),
        nsec(static_cast<std::int32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(utc - sec).count())),
        offset(off) {}

  friend bool operator==(const Time&, const Time&) = default;
};

// The wall-clock reading of a Time in its own zone, in the proleptic Gregorian calendar.
struct CivilTime {
  std::int64_t year;
  int month;    // 1 to 12
  int day;      // 1 to 31
  int hour;     // 0 to 23
  int minute;   // 0 to 59
  int second;   // 0 to 59
  std::int32_t nsec;
  int weekday;  // 0 Sunday to 6 Saturday
  int yearDay;  // 1 to 366
};
CivilTime Civil(const Time& t);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12; the day is not checked).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);

// The instant whose wall time in a zone `offset` ahead of UTC is the given reading.
Time FromCivil(std::int64_t year, int month, int day, int hour, int minute, int second,
               std::int32_t nsec, std::chrono::seconds offset);

// `to` - `from` in nanoseconds, clamped to the range of std::int64_t (about 292 years either
// way) instead of overflowing.
std::int64_t NanosBetween(const Time& from, const Time& to);

// The order of the instants; the zones play no part.
std::strong_ordering CompareInstants(const Time& a, const Time& b);

// The wall time of `t` in whole seconds (the fraction is t.nsec).
inline std::chrono::local_seconds WallSeconds(const Time& t) {
  return std::chrono::local_seconds{t.sec.time_since_epoch() + t.offset};
}

// The current instant in the process's local zone (the offset in force now).
Time Now();

}  // namespace web
