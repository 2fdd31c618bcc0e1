#pragma once

// Points in time as templates see them: formatting by a reference layout and the methods a
// template calls on a time value (`{{.CreatedAt.Format "02.01.2006."}}`, `{{.CreatedAt.Year}}`).

#include "platform/base/time.hpp"
#include "platform/htmltemplate/value.hpp"

#include <span>
#include <string>
#include <string_view>

namespace web::htmltemplate::internal {

// A layout writes the reference time Mon Jan 2 15:04:05 MST 2006 (zone 7 hours behind UTC)
// the way the output should look. Its elements, found left to right, each print one part of
// the time; every other byte is copied:
//   year       2006 (at least four digits, "0001"), 06 (two digits)
//   month      January, Jan, 1, 01
//   day        2, _2 (padded with a blank), 02; day of the year 002, __2
//   weekday    Monday, Mon
//   clock      15 (00-23), 3 / 03 (1-12), 4 / 04, 5 / 05, PM / pm (AM / am before noon)
//   fraction   "." or "," then a run of 0s (that many digits) or 9s (at most that many,
//              trailing zeros and the separator dropped), not followed by a digit
//   zone       MST (the zone's name; a zone without one prints like -0700, except that a zero
//              offset prints UTC), -0700, -07:00, -07, -070000, -07:00:00, and the same with
//              Z in place of "-", which print Z for a zero offset
// "Jan" and "Mon" followed by a lower-case letter are text ("Month", "Janet"). Names are
// English.
void AppendTimeFormat(const web::Time& t, std::string_view zone, std::string_view layout,
                      std::string& out);

// The layout of a time's print form: 2024-03-07 09:05:00.5 +0100 CET.
inline constexpr std::string_view kTimePrintLayout = "2006-01-02 15:04:05.999999999 -0700 MST";

// The names of months (1 January to 12 December) and weekdays (0 Sunday to 6 Saturday).
extern const IntNames kMonthNames;
extern const IntNames kWeekdayNames;

// The methods of a time value:
//   Format layout        text: the time by the layout (AppendTimeFormat)
//   String               text: the print form
//   Year Day Hour Minute Second Nanosecond YearDay
//                        int: the wall-clock parts in the time's own zone
//   Month Weekday        int that prints as its English name (kMonthNames, kWeekdayNames)
//   Unix UnixMilli       int: seconds or milliseconds since 1970-01-01 UTC (milliseconds
//                        saturate at the int64 limits, some 292 million years out)
//   IsZero               bool: the instant is 0001-01-01 00:00:00 UTC (web::Time's zero)
//   Before After Equal t bool: the instants' order; zones play no part
//   UTC Local            time: the same instant in UTC, or in the process's local zone
//                        (its rules and abbreviation for that instant, as localtime_r gives)

// The number of arguments the method `name` takes, or -1 when times have no such method.
int TimeMethodArity(std::string_view name);

// Calls the method `name` of the time value `receiver`; `args` holds as many arguments as
// TimeMethodArity says. On an argument of the wrong type sets `err` (and returns absent).
Value CallTimeMethod(const Value& receiver, std::string_view name, std::span<const Value> args,
                     std::string& err);

}  // namespace web::htmltemplate::internal
