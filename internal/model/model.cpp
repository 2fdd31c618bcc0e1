#include "internal/model/model.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace web::model {
namespace {

constexpr std::int64_t kNanosPerMinute = 60'000'000'000;
constexpr std::int64_t kNanosPerHour = 3'600'000'000'000;

// now - stored in nanoseconds, clamped to the int64 range instead of overflowing when the
// two lie more than about 292 years apart.
std::int64_t nanosSince(const Time& stored, const Time& now) {
  std::int64_t ago = 0;
  if (__builtin_sub_overflow(now.utc.time_since_epoch().count(),
                             stored.utc.time_since_epoch().count(), &ago)) {
    return now.utc > stored.utc ? std::numeric_limits<std::int64_t>::max()
                                : std::numeric_limits<std::int64_t>::min();
  }
  return ago;
}

// The whole units plus the fraction of the remainder, so that large counts keep their
// integral part exact.
double inUnits(std::int64_t nanos, std::int64_t unit) {
  return static_cast<double>(nanos / unit) +
         static_cast<double>(nanos % unit) / static_cast<double>(unit);
}

struct WallParts {
  int year;
  unsigned month, day;
  long long hour, minute, second;
};

WallParts wallParts(const Time& t) {
  using namespace std::chrono;
  const local_time<nanoseconds> wall = Wall(t);
  const local_days date = floor<days>(wall);
  const year_month_day ymd{date};
  const hh_mm_ss<seconds> clock{floor<seconds>(wall - date)};
  return WallParts{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()), clock.hours().count(),
                   clock.minutes().count(), clock.seconds().count()};
}

std::string printed(const char* format, auto... args) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

using htmltemplate::Value;

const DisplayArticle& article(const void* obj) { return *static_cast<const DisplayArticle*>(obj); }

// The one place that spells the field names for the templates.
constexpr htmltemplate::RecordField kFields[] = {
    {"ID", [](const void* o) { return Value::Int(article(o).ID); }},
    {"Title", [](const void* o) { return Value::Text(article(o).Title); }},
    {"Content", [](const void* o) { return Value(article(o).Content); }},
    {"Slug", [](const void* o) { return Value::Text(article(o).Slug); }},
    {"OriginalUrl", [](const void* o) { return Value::Text(article(o).OriginalUrl); }},
    {"SourceId", [](const void* o) { return Value::Int(article(o).SourceId); }},
    {"CreatedAt", [](const void* o) { return Value::TimeOf(article(o).CreatedAt); }},
    {"FormatedCreatedAt", [](const void* o) { return Value::Text(article(o).FormatedCreatedAt); }},
    {"SourceName", [](const void* o) { return Value::Text(article(o).SourceName); }},
};
constexpr htmltemplate::RecordType kRecordType{"DisplayArticle", kFields};
constexpr htmltemplate::ListType kListType{
    sizeof(DisplayArticle), [](const void* elem) { return Value::Record(elem, &kRecordType); }};

}  // namespace

Value ToValue(const DisplayArticle& article) { return Value::Record(&article, &kRecordType); }

Value ToValue(const std::vector<DisplayArticle>& articles) {
  return Value::List(std::span<const DisplayArticle>(articles), &kListType);
}

std::string_view SourceName(std::int64_t sourceId) {
  switch (sourceId) {
    case 1:
      return "klix";
    case 2:
      return "srpskainfo";
    default:
      return "vevarazavuv";
  }
}

std::string AgeText(Time stored, Time now) {
  const std::int64_t ago = nanosSince(stored, now);
  const double hours = inUnits(ago, kNanosPerHour);
  if (hours < 1) {
    const double minutes = std::floor(inUnits(ago, kNanosPerMinute));
    return printed("Prije %lld minuta.", static_cast<long long>(minutes));
  }
  if (hours > 24) {
    const WallParts w = wallParts(stored);
    return printed("%02u.%02u.%04d. %02lld:%02lld:%02lld", w.month, w.day, w.year, w.hour,
                   w.minute, w.second);
  }
  return printed("Prije %lld sati.", static_cast<long long>(std::floor(hours)));
}

void FillDisplayFields(DisplayArticle& article, Time now) {
  article.FormatedCreatedAt = AgeText(article.CreatedAt, now);
  article.SourceName = SourceName(article.SourceId);
}

std::string CalendarDate(Time t) {
  const WallParts w = wallParts(t);
  return printed("%04d-%02u-%02u", w.year, w.month, w.day);
}

Time NextDay(Time t) {
  // The offset is fixed, so the next calendar day at the same wall time is 24 hours later.
  return Time{t.utc + std::chrono::hours{24}, t.offset};
}

}  // namespace web::model
