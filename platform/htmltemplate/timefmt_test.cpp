#include "platform/htmltemplate/internal/timefmt.hpp"

#include "platform/htmltemplate/htmltemplate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace web::htmltemplate::internal {
namespace {

using namespace std::chrono;

// 2024-03-07 09:05:00.123456 in a zone an hour ahead without a name (as read from the
// database), a Thursday, the 67th day of a leap year.
const Time kMarch = FromCivil(2024, 3, 7, 9, 5, 0, 123'456'000, 1h);
// 2262-04-12 15:04:05 in a named zone 7 hours behind UTC, a Saturday; past the last
// instant a count of nanoseconds since 1970 holds.
const Time kLate = FromCivil(2262, 4, 12, 15, 4, 5, 0, -7h);
// An offset in seconds, as the server prints for local mean time: +05:21:10.
const Time kMeanTime = FromCivil(1890, 1, 1, 12, 0, 0, 0, 5h + 21min + 10s);
// 0999-12-31 23:59:59.9 +05:30, a Tuesday, the 365th day.
const Time kFirstMillennium = FromCivil(999, 12, 31, 23, 59, 59, 900'000'000, 5h + 30min);

std::string formatted(const Time& t, std::string_view zone, std::string_view layout) {
  std::string out;
  AppendTimeFormat(t, zone, layout, out);
  return out;
}

TEST(TimeFormat, ReferenceLayoutElements) {
  struct Case {
    Time t;
    std::string_view zone, layout, want;
  };
  const Case cases[] = {
      // Dates and clocks.
      {kMarch, "", "2006-01-02 15:04:05", "2024-03-07 09:05:00"},
      {kMarch, "", "02.01.2006. 15:04", "07.03.2024. 09:05"},
      {kMarch, "", "06 1 2 _2 __2 002", "24 3 7  7  67 067"},
      {kMarch, "", "Jan January Mon Monday", "Mar March Thu Thursday"},
      {kMarch, "", "3 03 4 5 PM pm", "9 09 5 0 AM am"},
      {kLate, "MST", "Mon Jan _2 15:04:05 MST 2006", "Sat Apr 12 15:04:05 MST 2262"},
      {kLate, "MST", "3PM 03pm 002 __2", "3PM 03pm 102 102"},
      {Time{}, "", "Monday 2006-01-02 3 PM", "Monday 0001-01-01 12 AM"},
      {kFirstMillennium, "", "2006 06 Mon 002", "0999 99 Tue 365"},
      // Zones: the name, or for a zone without one its offset, and UTC for a zero offset.
      {kMarch, "", "MST", "+0100"},
      {kMarch, "CET", "MST", "CET"},
      {Time{}, "", "MST", "UTC"},
      {kMarch, "", "-0700 -07:00 -07 -070000 -07:00:00", "+0100 +01:00 +01 +010000 +01:00:00"},
      {kMarch, "", "Z0700 Z07:00 Z07 Z070000 Z07:00:00", "+0100 +01:00 +01 +010000 +01:00:00"},
      {Time{}, "", "Z0700 Z07:00 Z07 Z070000 Z07:00:00", "Z Z Z Z Z"},
      {Time{}, "", "-0700 -07:00 -07", "+0000 +00:00 +00"},
      {kLate, "", "-07:00 MST", "-07:00 -0700"},
      {kMeanTime, "", "-0700 -07:00:00 Z070000 MST", "+0521 +05:21:10 +052110 +0521"},
      // Fractions: 0s give that many digits, 9s at most that many without trailing zeros.
      {kMarch, "", "05.000 05,000 05.999 .0 .9", "00.123 00,123 00.123 .1 .1"},
      {kMarch, "", ".000000000 .999999999 .0000000000", ".123456000 .123456 .123456000"},
      {kLate, "", "05.000|05.999|05,9", "05.000|05|05"},
      {FromCivil(2024, 1, 1, 0, 0, 0, 5, 0s), "", ".000|.999999|.999999999", ".000||.000000005"},
      // Text: names followed by a lower-case letter, digits outside the table, runs that a
      // digit follows.
      {kMarch, "", "Month Janet Monet JanX", "Month Janet Monet MarX"},
      {kMarch, "", "_2006 11 15 7 8 9 0", "_2024 33 09 7 8 9 0"},
      {kMarch, "", ".0001", ".0003"},  // not a fraction: ".00" then the month "01"
      {kMarch, "", "T:Z P p M J _ - ,", "T:Z P p M J _ - ,"},
      {kMarch, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(formatted(c.t, c.zone, c.layout), c.want);
  }
}

TEST(TimeFormat, PrintFormIsTheStringLayout) {
  EXPECT_EQ(PrintForm(Value::TimeOf(kMarch)), "2024-03-07 09:05:00.123456 +0100 +0100");
  EXPECT_EQ(PrintForm(Value::TimeOf(Time{})), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(PrintForm(Value::TimeOf(kLate, "MST")), "2262-04-12 15:04:05 -0700 MST");
  EXPECT_EQ(PrintForm(Value::TimeOf(FromCivil(9999, 12, 31, 23, 59, 59, 999'999'999, 14h))),
            "9999-12-31 23:59:59.999999999 +1400 +1400");
}

struct StringSink {
  std::string out;
  bool Write(std::string_view s) {
    out.append(s);
    return true;
  }
};

// Renders `source` with dot {t: kMarch, late: kLate named MST, zero: the zero Time}; the
// output, or the execution error.
std::string render(std::string_view source) {
  Set set;
  if (Error e = set.AddFile("t.html", source)) return "load: " + e.Text();
  set.Analyse();
  const Data data{{"t", Value::TimeOf(kMarch)},
                  {"late", Value::TimeOf(kLate, "MST")},
                  {"zero", Value::TimeOf(Time{})}};
  StringSink sink;
  if (Error e = htmltemplate::Render(set, "t.html", data, sink)) return "error: " + e.Text();
  return sink.out;
}

TEST(TimeMethods, CalledFromTemplates) {
  struct Case {
    std::string_view source, want;
  };
  const Case cases[] = {
      {"{{.t.Format \"02.01.2006. 15:04\"}}", "07.03.2024. 09:05"},
      {"{{\"2006\" | .t.Format}}", "2024"},
      {"{{.t.Year}} {{.t.Day}} {{.t.Hour}} {{.t.Minute}} {{.t.Second}} {{.t.Nanosecond}} {{.t.YearDay}}",
       "2024 7 9 5 0 123456000 67"},
      {"{{.t.Unix}} {{.t.UnixMilli}} {{.zero.Unix}}", "1709798700 1709798700123 -62135596800"},
      // A month and a weekday print as names and count as numbers.
      {"{{.t.Month}} {{.t.Weekday}} {{.late.Weekday}}", "March Thursday Saturday"},
      {"{{printf \"%d %v %s %02d %q %x|%6s\" .t.Month .t.Month .t.Month .t.Month .t.Month .t.Month "
       ".t.Month}}",
       "3 March March 03 &#34;March&#34; 4d61726368| March"},
      {"{{if eq .t.Month 3}}March{{end}} {{if lt .t.Weekday 5}}weekday{{end}} {{len (slice "
       "\"abcdef\" 0 .t.Month)}}",
       "March weekday 3"},
      {"{{printf \"%t\" .t.Month}}", "%!t(Month=3)"},
      {"{{.zero.IsZero}} {{.t.IsZero}} {{.zero.UTC.IsZero}}", "true false true"},
      {"{{.t.Before .late}} {{.t.After .late}} {{.t.Equal .t.UTC}} {{.late.Before .t}}",
       "true false true false"},
      {"{{.t.UTC}}|{{.t.UTC.Format \"15:04 MST\"}}|{{(.t.UTC).Hour}}",
       "2024-03-07 08:05:00.123456 &#43;0000 UTC|08:05 UTC|8"},
      {"{{.t.String}}|{{.late}}", "2024-03-07 09:05:00.123456 &#43;0100 &#43;0100|2262-04-12 15:04:05 -0700 MST"},
      {"{{$x := .t}}{{$x.Year}} {{$x.Format \"Jan\"}}", "2024 Mar"},
      {"{{with .t}}{{.Format \"2.1.\"}}{{end}}", "7.3."},
      // Escaped as the context requires.
      {"<p title=\"{{.t.Format \"Jan <2>\"}}\">", "<p title=\"Mar &lt;7&gt;\">"},
      {"<script>var m = {{.t.Month}}, y = {{.t.Year}}, t = {{.t}};</script>",
       "<script>var m = \"March\", y =  2024 , t = \"2024-03-07T09:05:00.123456+01:00\";</script>"},
      // Faults: the call's arguments, and methods a time does not have.
      {"{{.t.Nope}}", "error: template: t.html:1:2: at <.t.Nope>: no field \"Nope\" in type time"},
      {"{{.t.Year 1}}", "error: template: t.html:1:2: at <.t.Year>: wrong number of args for Year: want 0 got 1"},
      {"{{1 | .t.Year}}", "error: template: t.html:1:6: at <.t.Year>: wrong number of args for Year: want 0 got 1"},
      {"{{.t.Format}}", "error: template: t.html:1:2: at <.t.Format>: wrong number of args for Format: want 1 got 0"},
      {"{{print .t.Before}}",
       "error: template: t.html:1:8: at <.t.Before>: wrong number of args for Before: want 1 got 0"},
      {"{{.t.Format 1}}", "error: template: t.html:1:2: at <.t.Format>: wrong type for value; expected string; got int"},
      {"{{.t.Before \"x\"}}",
       "error: template: t.html:1:2: at <.t.Before>: wrong type for value; expected time; got string"},
      {"{{.t.Equal nil}}", "error: template: t.html:1:2: at <.t.Equal>: invalid value; expected time"},
      {"{{.t.Year.x}}", "error: template: t.html:1:2: at <.t.Year.x>: no field \"x\" in type int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(render(c.source), c.want);
  }
}

TEST(TimeMethods, LocalUsesTheProcessZone) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved != nullptr ? saved : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  const Value summer = Value::TimeOf(FromCivil(2024, 7, 1, 12, 0, 0, 0, 0s));
  std::string err;
  Value local = CallTimeMethod(Value::TimeOf(kMarch), "Local", {}, err);
  EXPECT_EQ(PrintForm(local), "2024-03-07 09:05:00.123456 +0100 CET");
  local = CallTimeMethod(summer, "Local", {}, err);
  EXPECT_EQ(PrintForm(local), "2024-07-01 14:00:00 +0200 CEST");
  EXPECT_TRUE(err.empty());
  if (saved != nullptr) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace web::htmltemplate::internal
