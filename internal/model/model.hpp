#pragma once

// The article record that the store fills and the pages hand to the templates, with the
// helpers that compute its display fields and the calendar dates of the day listing.

#include "platform/base/time.hpp"
#include "platform/htmltemplate/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web::model {

using Time = web::Time;
using web::Now;  // the current time in the process's local zone

// One article as read from the articles table, plus its two display fields. A plain value:
// the empty record has 0 in both integers, empty texts and the zero point in time.
struct DisplayArticle {
  std::int64_t ID = 0;
  std::string Title;
  htmltemplate::TrustedHtml Content;
  std::string Slug;
  std::string OriginalUrl;
  std::int64_t SourceId = 0;
  Time CreatedAt;                 // in the zone the database gave it (UTC if it had none)
  std::string FormatedCreatedAt;  // AgeText(CreatedAt, time of reading)
  std::string SourceName;         // SourceName(SourceId)
};

// The display name of a source: 1 "klix", 2 "srpskainfo", any other number "vevarazavuv".
std::string_view SourceName(std::int64_t sourceId);

// How old something stored at `stored` looks at `now`: "Prije N minuta." below one hour (N the
// floor of the minutes, negative for a time in the future), "Prije N sati." from one hour up
// to and including 24 hours (N the whole hours), and beyond 24 hours the stored time in its
// own zone as "MM.DD.YYYY. hh:mm:ss" (month first).
std::string AgeText(Time stored, Time now);

// Sets the display fields of a record that has just been read: FormatedCreatedAt from
// CreatedAt seen at `now`, SourceName from SourceId.
void FillDisplayFields(DisplayArticle& article, Time now);

// The wall-clock date of `t` in its own zone, as "YYYY-MM-DD".
std::string CalendarDate(Time t);

// The same wall-clock time on the following calendar day, in the same zone.
Time NextDay(Time t);

// Template views of records: a record value of type "DisplayArticle" whose fields carry the
// record's field names, and a list of such records. They point into the given objects, which
// must outlive every use of the values; nothing is copied.
htmltemplate::Value ToValue(const DisplayArticle& article);
htmltemplate::Value ToValue(const std::vector<DisplayArticle>& articles);

}  // namespace web::model
