/*
 * Prepares articles for the page templates. FillDisplayFields works out the age text and source
 * name and stores them in the article; ToValue then wraps an article or a list so that templates
 * read fields by name through the accessor table. The accessors only read what is stored, so
 * FillDisplayFields has to run first for those two fields to be filled. CalendarDate and NextDay
 * are separate date helpers.
 */
#include "internal/model/model.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace web::model {
namespace {

constexpr std::int64_t kNanosPerMinute = 60'000'000'000;
constexpr std::int64_t kNanosPerHour = 3'600'000'000'000;

// The whole units plus the fraction of the remainder, so that large counts keep their
// integral part exact.
double inUnits(std::int64_t nanos, std::int64_t unit) {
  // For 90 minutes in hours, 5,400,000,000,000 / 3,600,000,000,000 is 1 and the remainder
  // 1,800,000,000,000 adds 0.5, giving 1.5.
  return static_cast<double>(nanos / unit) +
         static_cast<double>(nanos % unit) / static_cast<double>(unit);
}

std::string printed(const char* format, auto... args) {
  char buf[64];
  // snprintf returns the full length even when it cuts the text, so results must stay within 63
  // characters; a negative return gives an empty string.
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

using htmltemplate::Value;

// The cast is unchecked: obj must point to a DisplayArticle, as the records made by ToValue do.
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
    // Any other id, 0 included, gets this name.
    default:
      return "vevarazavuv";
  }
}

std::string AgeText(Time stored, Time now) {
  // Saturated at the int64 limits for times more than about 292 years apart.
  const std::int64_t ago = NanosBetween(stored, now);
  const double hours = inUnits(ago, kNanosPerHour);
  // An age of 59 minutes 59 seconds is still under one hour and floors to "Prije 59 minuta."
  if (hours < 1) {
    const double minutes = std::floor(inUnits(ago, kNanosPerMinute));
    return printed("Prije %lld minuta.", static_cast<long long>(minutes));
  }
  // Exactly 24 hours still gives "Prije 24 sati."; one second more gives the stored date and time.
  if (hours > 24) {
    const CivilTime w = Civil(stored);
    return printed("%02d.%02d.%04lld. %02d:%02d:%02d", w.month, w.day, static_cast<long long>(w.year),
                   w.hour, w.minute, w.second);
  }
  return printed("Prije %lld sati.", static_cast<long long>(std::floor(hours)));
}

void FillDisplayFields(DisplayArticle& article, Time now) {
  article.FormatedCreatedAt = AgeText(article.CreatedAt, now);
  article.SourceName = SourceName(article.SourceId);
}

std::string CalendarDate(Time t) {
  const CivilTime w = Civil(t);
  return printed("%04lld-%02d-%02d", static_cast<long long>(w.year), w.month, w.day);
}

// 31 January 10:00 becomes 1 February 10:00 with no month arithmetic; nanoseconds and offset carry
// over.
Time NextDay(Time t) {
  // The offset is fixed, so the next calendar day at the same wall time is 24 hours later.
  return Time{t.sec + std::chrono::hours{24}, t.nsec, t.offset};
}

}  // namespace web::model
