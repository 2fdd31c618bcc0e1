/*
 * Converts between instants and calendar dates by integer arithmetic, and measures and orders
 * instants. A time is kept as UTC seconds, nanoseconds and a zone offset; Civil adds the offset to
 * get the wall clock and FromCivil takes it off again. Both rest on DaysFromCivil, which numbers
 * days from 1970-01-01.
 */
#include "platform/base/time.hpp"

#include <ctime>
#include <limits>

namespace web {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Division rounded toward minus infinity, and the remainder that goes with it (0 to d - 1).
std::int64_t floorDiv(std::int64_t n, std::int64_t d) { return n / d - (n % d < 0 ? 1 : 0); }
std::int64_t floorMod(std::int64_t n, std::int64_t d) { return n - floorDiv(n, d) * d; }

}  // namespace

std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // Years counted from March, so that the leap day ends the year; 400-year eras of 146097 days.
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Days since 1 March, which itself gives 0; 29 February gives (153 * 11 + 2) / 5 + 28 = 365.
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Makes 1970-01-01 day 0: it is day 135080 of era 4, and 4 * 146097 + 135080 = 719468.
  return era * 146097 + doe - 719468;
}

CivilTime Civil(const Time& t) {
  const std::int64_t wall = t.sec.time_since_epoch().count() + t.offset.count();
  const std::int64_t days = floorDiv(wall, kSecondsPerDay);
  // Stays within 0 to 86399 thanks to the floor: a wall time of -1 gives day -1 and clock 86399.
  const std::int64_t clock = wall - days * kSecondsPerDay;

  // The inverse of DaysFromCivil.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, gives (146096
  // - 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  CivilTime c{};
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = static_cast<int>(clock / 3600);
  c.minute = static_cast<int>(clock / 60 % 60);
  c.second = static_cast<int>(clock % 60);
  c.nsec = t.nsec;
  c.weekday = static_cast<int>(floorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  c.yearDay = static_cast<int>(days - DaysFromCivil(year, 1, 1) + 1);
  return c;
}

Time FromCivil(std::int64_t year, int month, int day, int hour, int minute, int second,
               std::int32_t nsec, std::chrono::seconds offset) {
  const std::int64_t wall =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time{std::chrono::sys_seconds{std::chrono::seconds{wall - offset.count()}}, nsec, offset};
}

std::int64_t NanosBetween(const Time& from, const Time& to) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t nanos = std::int64_t{to.nsec} - from.nsec;
  std::int64_t seconds = 0;
  std::int64_t total = 0;
  // A gap too wide for int64 nanoseconds, about 292 years, saturates toward the side on which `to`
  // lies.
  if (__builtin_sub_overflow(to.sec.time_since_epoch().count(), from.sec.time_since_epoch().count(),
                             &seconds) ||
      __builtin_mul_overflow(seconds, kNanosPerSecond, &total)) {
    return to.sec > from.sec ? kMax : kMin;
  }
  // Only a part with the same sign as the total can overflow it, so the sign of `nanos` picks the
  // limit.
  if (__builtin_add_overflow(total, nanos, &total)) return nanos > 0 ? kMax : kMin;
  return total;
}

// The offset is left out, so one moment seen in two zones compares equal.
std::strong_ordering CompareInstants(const Time& a, const Time& b) {
  if (auto c = a.sec <=> b.sec; c != 0) return c;
  return a.nsec <=> b.nsec;
}

Time Now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  // The offset in force at this very moment, so it follows daylight saving time.
  return Time{now, seconds{local.tm_gmtoff}};
}

}  // namespace web
