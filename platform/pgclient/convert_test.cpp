/*
 * Checks the conversion of the server's text values to Time and to 64-bit integers, in both the
 * accepted and the rejected direction. Expected instants are built with std::chrono calendar
 * types, independently of the parser's own arithmetic. Rejected inputs are compared by their full
 * error text, which quotes the input and in some cases adds a reason.
 */
#include "platform/pgclient/internal/convert.hpp"

#include <gtest/gtest.h>

namespace web::pgclient::internal {
namespace {

using namespace std::chrono;

// The printed clock reading is local to the offset, so the instant is the reading minus the
// offset: 09:05:00+01 is 08:05 UTC, and 09:05:00-03:30 is 12:35 UTC. The subtraction may cross a
// day or a year, as 2000-01-01 00:00:00+14 does by falling on 31 December 1999.
TEST(ParseTimestamp, KeepsThePrintedOffset) {
  struct Case {
    std::string_view in;
    Time want;
  };
  // The instant at `t` past midnight UTC of `d`, seen in a zone `offset` ahead.
  const auto at = [](year_month_day d, nanoseconds t, seconds offset) {
    // Splits off the whole seconds so that nsec holds just the fraction: 7h + 5min + 500ms gives
    // 25500 seconds and 500000000 nanoseconds.
    const seconds whole = floor<seconds>(t);
    return Time{sys_seconds{sys_days{d}} + whole, static_cast<std::int32_t>((t - whole).count()),
                offset};
  };
  // The last row gives its seconds as a plain number because std::chrono::year ends at 32767 and
  // cannot express 294276.
  const Case cases[] = {
      {"2024-03-07 09:05:00", at(2024y / 3 / 7, 9h + 5min, 0s)},
      {"2024-03-07 09:05:00+00", at(2024y / 3 / 7, 9h + 5min, 0s)},
      {"2024-03-07 09:05:00+01", at(2024y / 3 / 7, 8h + 5min, 1h)},
      {"2024-03-07 09:05:00-07", at(2024y / 3 / 7, 16h + 5min, -7h)},
      {"2024-03-07 09:05:00+05:30", at(2024y / 3 / 7, 3h + 35min, 5h + 30min)},
      {"2024-03-07 09:05:00-03:30", at(2024y / 3 / 7, 12h + 35min, -3h - 30min)},
      {"1890-01-01 00:00:00+00:19:32", at(1889y / 12 / 31, 23h + 40min + 28s, 19min + 32s)},
      {"2024-03-07 09:05:00.5+02", at(2024y / 3 / 7, 7h + 5min + 500ms, 2h)},
      {"2024-03-07 09:05:00.123456+02", at(2024y / 3 / 7, 7h + 5min + 123456us, 2h)},
      {"2024-03-07 09:05:00.000001", at(2024y / 3 / 7, 9h + 5min + 1us, 0s)},
      {"2024-02-29 23:59:59.999999-12", at(2024y / 3 / 1, 11h + 59min + 59s + 999999us, -12h)},
      {"2000-01-01 00:00:00+14", at(1999y / 12 / 31, 10h, 14h)},
      {"1970-01-01 00:00:00", at(1970y / 1 / 1, 0s, 0s)},
      {"1969-12-31 23:59:59.9", at(1969y / 12 / 31, 23h + 59min + 59s + 900ms, 0s)},
      // Every year the server prints, far beyond a nanosecond count since 1970.
      {"0001-01-01 00:00:00", Time{}},
      {"0001-01-01 01:00:00+01", at(1y / 1 / 1, 0s, 1h)},
      {"0001-01-01 00:00:00+01", at(0y / 12 / 31, 23h, 1h)},  // the instant lies in year 0
      {"0999-12-31 23:59:59.999999-05", at(1000y / 1 / 1, 4h + 59min + 59s + 999999us, -5h)},
      {"1600-01-01 00:00:00", at(1600y / 1 / 1, 0s, 0s)},
      {"1677-09-21 00:12:43.14522-15", at(1677y / 9 / 21, 15h + 12min + 43s + 145220us, -15h)},
      {"2262-04-11 23:47:16.854776+15", at(2262y / 4 / 11, 8h + 47min + 16s + 854776us, 15h)},
      {"2262-04-12 00:00:00", at(2262y / 4 / 12, 0s, 0s)},
      {"9999-12-31 23:59:59.999999", at(9999y / 12 / 31, 23h + 59min + 59s + 999999us, 0s)},
      {"10000-01-01 00:00:00+00", at(10000y / 1 / 1, 0s, 0s)},
      // The server's last: past the years of std::chrono::year.
      {"294276-12-31 23:59:59", Time{sys_seconds{9'224'318'015'999s}, 0, 0s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [t, err] = ParseTimestamp(c.in);
    ASSERT_FALSE(err) << err.Text();
    // The three parts are compared separately, so a right instant with a lost offset still fails.
    EXPECT_EQ(t.sec, c.want.sec);
    EXPECT_EQ(t.nsec, c.want.nsec);
    EXPECT_EQ(t.offset, c.want.offset);
  }
}

// Infinite values, BC dates and too many fractional digits get a reason after the colon. Malformed
// shapes and impossible dates or hours get the bare message.
TEST(ParseTimestamp, RejectsWhatIsNotATimestamp) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  // The eleven-digit year fails because the parser takes at most ten digits and then finds another
  // digit where it wants a hyphen. The year 024 fails for having fewer than four.
  const Case cases[] = {
      {"infinity", R"(cannot read "infinity" as a time: it is not a finite time)"},
      {"-infinity", R"(cannot read "-infinity" as a time: it is not a finite time)"},
      {"0044-03-15 12:00:00+00 BC",
       R"(cannot read "0044-03-15 12:00:00+00 BC" as a time: dates before the common era are not supported)"},
      {"2024-03-07 09:05:00.1234567",
       R"(cannot read "2024-03-07 09:05:00.1234567" as a time: more than six fractional digits)"},
      {"2024-03-07", R"(cannot read "2024-03-07" as a time)"},
      {"2024-03-07T09:05:00", R"(cannot read "2024-03-07T09:05:00" as a time)"},
      {"2024-02-30 09:05:00", R"(cannot read "2024-02-30 09:05:00" as a time)"},
      {"2023-13-01 09:05:00", R"(cannot read "2023-13-01 09:05:00" as a time)"},
      {"2024-03-07 24:00:00", R"(cannot read "2024-03-07 24:00:00" as a time)"},
      {"2024-03-07 09:05:00.", R"(cannot read "2024-03-07 09:05:00." as a time)"},
      {"2024-03-07 09:05:00+1", R"(cannot read "2024-03-07 09:05:00+1" as a time)"},
      {"2024-03-07 09:05:00+01:", R"(cannot read "2024-03-07 09:05:00+01:" as a time)"},
      {"2024-03-07 09:05:00+01:30:00x", R"(cannot read "2024-03-07 09:05:00+01:30:00x" as a time)"},
      {"024-03-07 09:05:00", R"(cannot read "024-03-07 09:05:00" as a time)"},
      {"12345678901-01-01 00:00:00", R"(cannot read "12345678901-01-01 00:00:00" as a time)"},
      {"", R"(cannot read "" as a time)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseTimestamp(c.in).err.Text(), c.want);
  }
}

// Both ends of the range must be read exactly, and 2147483648, one more than a 32-bit integer can
// hold, must not be cut down.
TEST(ParseInt64, ReadsTheWholeRange) {
  EXPECT_EQ(ParseInt64("9223372036854775807").value, INT64_MAX);
  EXPECT_EQ(ParseInt64("-9223372036854775808").value, INT64_MIN);
  EXPECT_EQ(ParseInt64("2147483648").value, 2147483648);
  // One past the maximum, a fraction, blanks on either side, a plus sign and a hex prefix are all
  // refused: the entire text has to be one decimal number.
  for (const std::string_view bad : {"", "9223372036854775808", "12.5", " 1", "1 ", "+1", "0x10"}) {
    EXPECT_EQ(ParseInt64(bad).err.Text(), "cannot read \"" + std::string(bad) + "\" as int64");
  }
}

}  // namespace
}  // namespace web::pgclient::internal
