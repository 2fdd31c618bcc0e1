#include "platform/base/time.hpp"

#include <ctime>

namespace web {

Time Now() {
  using namespace std::chrono;
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  const std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(now));
  std::tm local{};
  localtime_r(&secs, &local);
  return Time{now, seconds{local.tm_gmtoff}};
}

}  // namespace web
