// The conversion of result values the database server sends as text. Properties: an
// integer is taken exactly when the text is a decimal in the range of int64 (leading zeros
// allowed, '-' the only sign), and then reads back as written; a timestamp that is taken
// prints back, with every offset form, to a text that reads as the same point in time and
// offset.

#include "fuzz/check.hpp"
#include "platform/pgclient/internal/convert.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {


// Whether `text` is a decimal within int64, by comparing digit strings.
bool isInt64(std::string_view text) {
  const bool negative = text.starts_with('-');
  std::string_view digits = text.substr(negative ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  const std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

void checkInt(std::string_view text) {
  auto [v, err] = web::pgclient::internal::ParseInt64(text);
  FUZZ_CHECK(!err == isInt64(text));
  if (err) return;
  std::string_view digits = text.substr(text.starts_with('-') ? 1 : 0);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  const std::string want = (text.starts_with('-') && digits != "0" ? "-" : "") + std::string(digits);
  FUZZ_CHECK(std::to_string(v) == want);
}

// The text the server would print for `t`, with the offset in the form `form` picks.
std::string print(const web::Time& t, int form) {
  const web::CivilTime c = web::Civil(t);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d.%06d",
                        static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                        static_cast<int>(c.nsec / 1000));
  const long long off = t.offset.count();
  const long long a = off < 0 ? -off : off;
  const char sign = off < 0 ? '-' : '+';
  const long long h = a / 3600, m = a / 60 % 60, s = a % 60;
  if (form == 0 && m == 0 && s == 0) {
    n += std::snprintf(buf + n, sizeof buf - n, "%c%02lld", sign, h);
  } else if (form <= 1 && s == 0) {
    n += std::snprintf(buf + n, sizeof buf - n, "%c%02lld:%02lld", sign, h, m);
  } else {
    n += std::snprintf(buf + n, sizeof buf - n, "%c%02lld:%02lld:%02lld", sign, h, m, s);
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

void checkTimestamp(std::string_view text) {
  auto [t, err] = web::pgclient::internal::ParseTimestamp(text);
  if (err) {
    FUZZ_CHECK(err.Text().starts_with("cannot read "));
    return;
  }
  // Two digits of hours at most, seconds only when the text had them.
  FUZZ_CHECK(t.offset < std::chrono::hours(100) && t.offset > -std::chrono::hours(100));
  // Only microseconds can be written.
  FUZZ_CHECK(t.nsec >= 0 && t.nsec < 1'000'000'000 && t.nsec % 1000 == 0);
  for (int form = 0; form < 3; ++form) {
    const std::string printed = print(t, form);
    auto [back, backErr] = web::pgclient::internal::ParseTimestamp(printed);
    FUZZ_CHECK(!backErr);
    FUZZ_CHECK(back == t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  checkInt(text);
  checkTimestamp(text);
  return 0;
}
