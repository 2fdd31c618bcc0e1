// The display fields of an article over every point in time the database client accepts
// (years 1 to ten digits, six fractional digits, offsets up to ±99:59:59), seen at any other
// such time, and templates' formatting of it. Properties: the age text has one of its three
// forms, the date form and the calendar dates print the stored wall time, with four-digit
// years; a layout formats every time; nothing is undefined (UBSan runs with the target).

#include "fuzz/check.hpp"
#include "internal/model/model.hpp"
#include "platform/htmltemplate/internal/timefmt.hpp"
#include "platform/pgclient/internal/convert.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using web::model::Time;

struct Stored {
  std::int64_t year;
  int month, day, hour, minute, second, micros, offset;
};

// The text the server would print for `s`, read back by the client.
Time readBack(const Stored& s) {
  const int a = s.offset < 0 ? -s.offset : s.offset;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d.%06d%c%02d:%02d:%02d",
                static_cast<long long>(s.year), s.month, s.day, s.hour, s.minute, s.second,
                s.micros, s.offset < 0 ? '-' : '+', a / 3600, a / 60 % 60, a % 60);
  auto [t, err] = web::pgclient::internal::ParseTimestamp(buf);
  FUZZ_CHECK(!err);
  return t;
}

Stored consume(FuzzedDataProvider& in) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  Stored s{};
  // Mostly the years a database holds, sometimes any the client reads.
  s.year = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(1, 9999)
                            : in.ConsumeIntegralInRange<std::int64_t>(1, 9'999'999'999);
  s.month = in.ConsumeIntegralInRange(1, 12);
  const bool leap = (s.year % 4 == 0 && s.year % 100 != 0) || s.year % 400 == 0;
  s.day = in.ConsumeIntegralInRange(1, s.month == 2 && !leap ? 28 : kDays[s.month - 1]);
  s.hour = in.ConsumeIntegralInRange(0, 23);
  s.minute = in.ConsumeIntegralInRange(0, 59);
  s.second = in.ConsumeIntegralInRange(0, 59);
  s.micros = in.ConsumeIntegralInRange(0, 999'999);
  s.offset = in.ConsumeIntegralInRange(-(99 * 3600 + 59 * 60 + 59), 99 * 3600 + 59 * 60 + 59);
  return s;
}

std::string printed(const char* format, auto... args) {
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, static_cast<std::size_t>(n));
}

bool isCount(std::string_view text, std::string_view prefix, std::string_view suffix, long long& n) {
  if (!text.starts_with(prefix) || !text.ends_with(suffix)) return false;
  const std::string digits(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
  char* end = nullptr;
  n = std::strtoll(digits.c_str(), &end, 10);
  return !digits.empty() && *end == '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  const Stored s = consume(in);
  const Time stored = readBack(s);
  const Time now = readBack(consume(in));

  web::model::DisplayArticle article;
  article.CreatedAt = stored;
  web::model::FillDisplayFields(article, now);
  const std::string& age = article.FormatedCreatedAt;
  const std::string wall = printed("%02d.%02d.%04lld. %02d:%02d:%02d", s.month, s.day,
                                   static_cast<long long>(s.year), s.hour, s.minute, s.second);
  const std::int64_t ago = web::NanosBetween(stored, now);
  long long n = 0;
  if (isCount(age, "Prije ", " minuta.", n)) {
    FUZZ_CHECK(ago < 3'600'000'000'000 && n <= 59 && n >= -153'722'868);
  } else if (isCount(age, "Prije ", " sati.", n)) {
    FUZZ_CHECK(ago >= 3'600'000'000'000 && ago <= 86'400'000'000'000 && n >= 1 && n <= 24);
  } else {
    FUZZ_CHECK(ago > 86'400'000'000'000 && age == wall);
  }

  const std::string date = printed("%04lld-%02d-%02d", static_cast<long long>(s.year), s.month, s.day);
  FUZZ_CHECK(web::model::CalendarDate(stored) == date);
  const web::CivilTime today = web::Civil(stored);
  const web::CivilTime next = web::Civil(web::model::NextDay(stored));
  FUZZ_CHECK(web::DaysFromCivil(next.year, next.month, next.day) ==
             web::DaysFromCivil(today.year, today.month, today.day) + 1);
  FUZZ_CHECK(next.hour == s.hour && next.minute == s.minute && next.second == s.second);

  // Templates' formatting: the wall time by a layout, and any layout without fault.
  using web::htmltemplate::internal::AppendTimeFormat;
  std::string out;
  AppendTimeFormat(stored, {}, "2006-01-02 15:04:05.000000", out);
  FUZZ_CHECK(out == date + printed(" %02d:%02d:%02d.%06d", s.hour, s.minute, s.second, s.micros));
  out.clear();
  AppendTimeFormat(stored, {}, in.ConsumeRemainingBytesAsString(), out);
  return 0;
}
