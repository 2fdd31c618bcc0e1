#pragma once

#include <chrono>

namespace web {

// A point in time together with the zone offset it was given in. `utc` is the instant;
// `offset` is what the wall clock of that zone was ahead of UTC (wall = utc + offset).
struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> utc{};
  std::chrono::seconds offset{0};

  friend bool operator==(const Time&, const Time&) = default;
};

// The current instant in the process's local zone (the offset in force now).
Time Now();

// The wall-clock time of `t` in its own zone.
inline std::chrono::local_time<std::chrono::nanoseconds> Wall(const Time& t) {
  return std::chrono::local_time<std::chrono::nanoseconds>{t.utc.time_since_epoch() + t.offset};
}

}  // namespace web
