/*
 * Checks how ages, dates and source names are worded, and how records appear to templates. The
 * clock is never read: ages are measured against a `now` fixed in the test, so the tables alone
 * decide the result. Their rows sit at the edges where the wording or the calendar day changes,
 * and reach years that a 64-bit nanosecond count cannot hold. The last two tests fill records by
 * hand, first comparing addresses to show that the values point into them, then rendering a
 * template to show what reaches the page.
 */
#include "internal/model/model.hpp"

#include "platform/htmltemplate/htmltemplate.hpp"
#include "platform/htmltemplate/testing/string_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace web::model {
namespace {

using namespace std::chrono;

// `ago` is the age of the stored time, negative when it lies ahead. A negative age is below one
// hour, so even 25 hours ahead stays in minutes: -25 * 60 = -1500. The floor shows at 30 seconds
// ahead, where -0.5 minutes becomes -1 and not 0.
TEST(AgeText, PicksMinutesHoursOrStoredDate) {
  const auto wall = sys_days{2024y / 3 / 7} + 9h + 5min;  // wall time in the stored zone
  struct Case {
    const char* name;
    seconds offset;
    nanoseconds ago;
    std::string want;
  };
  const Case cases[] = {
      {"ten seconds", 0s, 10s, "Prije 0 minuta."},
      {"just short of an hour", 0s, 59min + 59s + 900ms, "Prije 59 minuta."},
      {"one nanosecond short of an hour", 0s, 1h - 1ns, "Prije 59 minuta."},
      {"exactly one hour", 0s, 1h, "Prije 1 sati."},
      {"23 hours 59 minutes", 0s, 23h + 59min, "Prije 23 sati."},
      {"exactly one day is still hours", 0s, 24h, "Prije 24 sati."},
      {"past a day: date, month first", 0s, 24h + 1ns, "03.07.2024. 09:05:00"},
      {"date stays in the stored zone", 2h, 48h, "03.07.2024. 09:05:00"},
      {"date in a zone behind UTC", -5h, 72h, "03.07.2024. 09:05:00"},
      {"30 s ahead floors to -1", 0s, -30s, "Prije -1 minuta."},
      {"2 hours ahead", 0s, -2h, "Prije -120 minuta."},
      {"a day ahead is still minutes", 0s, -25h, "Prije -1500 minuta."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taking the offset off the wall time gives the instant, so the stored zone reads 09:05 in
    // every case: with 2h the instant is 07:05 UTC. `now` is in UTC, so a date written in the zone
    // of `now` would show 07:05 and fail.
    const Time stored{wall - c.offset, c.offset};
    EXPECT_EQ(AgeText(stored, Time{wall - c.offset + c.ago, 0s}), c.want);
  }
}

TEST(AgeText, TimesFurtherApartThanTheNanosecondRangeDoNotOverflow) {
  // 1700 and 2200 lie more than 292 years apart: the difference saturates.
  const Time old{sys_days{1700y / 1 / 2} + 3h + 4min + 5s, 0s};
  const Time late{sys_days{2200y / 1 / 1}, 0s};
  EXPECT_EQ(AgeText(old, late), "01.02.1700. 03:04:05");
  // The difference stops at the int64 minimum, -9223372036854775808 ns. That is about -153722867.3
  // minutes, and the floor gives -153722868.
  EXPECT_EQ(AgeText(late, old), "Prije -153722868 minuta.");
}

// The 1677 and 2262 rows lie around the ends of what signed 64-bit nanoseconds since 1970 can
// hold, roughly 1677-09-21 00:12:43 to 2262-04-11 23:47:16 UTC. A date computed through such a
// count would break there.
TEST(AgeText, EveryYearTheDatabaseHolds) {
  struct Case {
    Time stored;
    std::string want, date;
  };
  // This is 11:00 UTC. Up to 2262-04-12 00:00 UTC there are 85944 days less 11 hours: 85944 * 1440
  // - 660 = 123758700 minutes, which still fits in int64 nanoseconds.
  const Time now = FromCivil(2026, 12, 21, 12, 0, 0, 0, 1h);
  const Case cases[] = {
      {Time{}, "01.01.0001. 00:00:00", "0001-01-01"},
      // The instant lies in year 0; the date stays in the stored zone.
      {FromCivil(1, 1, 1, 0, 30, 0, 0, 1h), "01.01.0001. 00:30:00", "0001-01-01"},
      {FromCivil(999, 12, 31, 23, 59, 59, 999'999'000, -5h), "12.31.0999. 23:59:59", "0999-12-31"},
      {FromCivil(1677, 9, 21, 0, 12, 43, 145'220'000, -15h), "09.21.1677. 00:12:43", "1677-09-21"},
      {FromCivil(1677, 9, 21, 0, 0, 0, 0, 0s), "09.21.1677. 00:00:00", "1677-09-21"},
      // Within the nanosecond range of `now`: the exact minutes.
      {FromCivil(2262, 4, 12, 0, 0, 0, 0, 0s), "Prije -123758700 minuta.", "2262-04-12"},
      {FromCivil(2300, 1, 1, 0, 0, 0, 0, 0s), "Prije -143599020 minuta.", "2300-01-01"},
      // Further ahead the difference saturates at the int64 minimum.
      {FromCivil(2400, 1, 1, 0, 0, 0, 0, 0s), "Prije -153722868 minuta.", "2400-01-01"},
      {FromCivil(9999, 12, 31, 23, 59, 59, 999'999'000, 14h), "Prije -153722868 minuta.",
       "9999-12-31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(AgeText(c.stored, now), c.want);
    EXPECT_EQ(CalendarDate(c.stored), c.date);
  }
}

TEST(SourceName, NamesTheTwoKnownSourcesAndOneForTheRest) {
  struct Case {
    std::int64_t id;
    std::string_view want;
  };
  // The last id, 2^32 + 1, would turn into 1 and read "klix" if it were cut to 32 bits on the way.
  const Case cases[] = {{1, "klix"},          {2, "srpskainfo"}, {0, "vevarazavuv"},
                        {3, "vevarazavuv"},   {-1, "vevarazavuv"},
                        {(1LL << 32) + 1, "vevarazavuv"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(SourceName(c.id), c.want);
  }
}

TEST(FillDisplayFields, SetsAgeTextAndSourceName) {
  DisplayArticle article;
  article.SourceId = 2;
  const auto stored = sys_days{2024y / 3 / 7} + 9h;
  article.CreatedAt = Time{stored, 1h};
  // The wall clocks read 10:00 at +1h and 12:10 in UTC. The age is the 190 minutes between the
  // instants, so 3 whole hours; comparing the wall clocks would give 130 minutes and only 2.
  FillDisplayFields(article, Time{stored + 3h + 10min, 0s});
  EXPECT_EQ(article.FormatedCreatedAt, "Prije 3 sati.");
  EXPECT_EQ(article.SourceName, "srpskainfo");
}

TEST(CalendarDate, DateAndNextDayInTheValuesOwnZone) {
  struct Case {
    const char* name;
    // Nanosecond resolution lets the table hold the instant 1 ns before 1970. It belongs to second
    // -1 with 999999999 ns; rounding toward zero would put it in second 0 and on the wrong day.
    sys_time<nanoseconds> utc;
    seconds offset;
    std::string today, tomorrow;
  };
  const Case cases[] = {
      {"end of February", sys_days{2023y / 2 / 28} + 12h, 0s, "2023-02-28", "2023-03-01"},
      {"leap year", sys_days{2024y / 2 / 28} + 12h, 0s, "2024-02-28", "2024-02-29"},
      {"leap day", sys_days{2024y / 2 / 29} + 12h, 0s, "2024-02-29", "2024-03-01"},
      {"23:59 on 31 December", sys_days{2023y / 12 / 31} + 23h + 59min, 0s, "2023-12-31",
       "2024-01-01"},
      {"zone ahead: already the next day", sys_days{2023y / 12 / 31} + 23h + 30min, 2h,
       "2024-01-01", "2024-01-02"},
      {"zone behind: still the day before", sys_days{2024y / 3 / 1} + 2h, -5h, "2024-02-29",
       "2024-03-01"},
      {"just before 1970", sys_days{1970y / 1 / 1} - 1ns, 0s, "1969-12-31", "1970-01-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Time t{c.utc, c.offset};
    EXPECT_EQ(CalendarDate(t), c.today);
    const Time next = NextDay(t);
    EXPECT_EQ(CalendarDate(next), c.tomorrow);
    EXPECT_EQ(next.offset, t.offset);
    EXPECT_EQ(WallSeconds(next) - WallSeconds(t), 24h);
    EXPECT_EQ(next.nsec, t.nsec);  // same wall-clock time
  }
}

TEST(ToValue, ExposesEveryFieldByNameWithoutCopying) {
  using htmltemplate::Kind;
  using htmltemplate::Type;
  // Two elements with only the second filled: a list view that ignored the index would hand back
  // the empty record.
  std::vector<DisplayArticle> articles(2);
  DisplayArticle& a = articles[1];
  a.ID = 9'000'000'000;
  a.Title = "Naslov";
  a.Content = htmltemplate::TrustedHtml("<p>Tekst</p>");
  a.Slug = "naslov";
  a.OriginalUrl = "https://example.com/naslov";
  a.SourceId = 2;
  a.CreatedAt = Time{sys_days{2024y / 3 / 7} + 9h, 3600s};
  a.FormatedCreatedAt = "Prije 5 minuta.";
  a.SourceName = "srpskainfo";

  const htmltemplate::Value list = ToValue(articles);
  ASSERT_EQ(list.ValueType(), Type::kList);
  ASSERT_EQ(list.ListSize(), 2u);
  const htmltemplate::Value rec = list.ListAt(1);
  ASSERT_EQ(rec.ValueType(), Type::kRecord);
  EXPECT_EQ(rec.RecordObject(), &a);  // a view of the element itself
  EXPECT_EQ(rec.AsRecordType().name, "DisplayArticle");

  // The order counts too, since the loop below compares by index. The count is asserted first, so
  // a missing field ends the test before FieldName is asked for an index out of range.
  const std::string_view names[] = {"ID",        "Title",     "Content",
                                    "Slug",      "OriginalUrl", "SourceId",
                                    "CreatedAt", "FormatedCreatedAt", "SourceName"};
  ASSERT_EQ(rec.FieldCount(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(rec.FieldName(i), names[i]);

  htmltemplate::Value v;
  ASSERT_TRUE(rec.FindField("ID", v));
  EXPECT_EQ(v.AsInt(), 9'000'000'000);
  ASSERT_TRUE(rec.FindField("SourceId", v));
  EXPECT_EQ(v.AsInt(), 2);
  ASSERT_TRUE(rec.FindField("Content", v));
  // The kind decides whether the renderer writes the text as markup or escapes it; the rendering
  // test below shows both.
  EXPECT_EQ(v.TextKind(), Kind::kHTML);
  EXPECT_EQ(v.AsText(), "<p>Tekst</p>");
  ASSERT_TRUE(rec.FindField("CreatedAt", v));
  ASSERT_EQ(v.ValueType(), Type::kTime);
  EXPECT_EQ(v.AsTime(), a.CreatedAt);
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"Title", &a.Title},
      {"Slug", &a.Slug},
      {"OriginalUrl", &a.OriginalUrl},
      {"FormatedCreatedAt", &a.FormatedCreatedAt},
      {"SourceName", &a.SourceName}};
  for (const auto& [name, field] : texts) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(rec.FindField(name, v));
    EXPECT_EQ(v.TextKind(), Kind::kPlain);
    // Equal text would also pass for a copy, so the addresses are compared.
    EXPECT_EQ(v.AsText().data(), field->data());  // viewed, not copied
  }
  EXPECT_FALSE(rec.FindField("Nope", v));
  EXPECT_EQ(ToValue(a).RecordObject(), &a);
}

TEST(ToValue, TemplatesReachEveryFieldByName) {
  std::vector<DisplayArticle> articles(1);
  DisplayArticle& a = articles[0];
  a.ID = 12;
  a.Title = "Kisa & <vjetar>";
  a.Content = htmltemplate::TrustedHtml("<p>Prvi<br>\ndrugi</p>");
  a.Slug = "kisa-i-vjetar";
  a.OriginalUrl = "https://klix.example/kisa?a=1&b=2";
  a.SourceId = 1;
  a.CreatedAt = Time{sys_days{2024y / 3 / 7} + 9h, 0s};
  a.FormatedCreatedAt = "Prije 3 sati.";
  a.SourceName = "klix";

  htmltemplate::Set set;
  // AddFile answers with an Error, so false means the text parsed. CreatedAt serves only as a
  // condition here and prints t.
  ASSERT_FALSE(set.AddFile("t", "{{range .articles}}{{.ID}}|{{.Title}}|{{.Content}}|{{.Slug}}|"
                                "{{.OriginalUrl}}|{{.SourceId}}|{{.FormatedCreatedAt}}|"
                                "{{.SourceName}}|{{if .CreatedAt}}t{{end}}{{end}}"));
  // The unknown field does not fail parsing; it comes to light when this template is rendered.
  ASSERT_FALSE(set.AddFile("bad", "{{.article.Nope}}"));
  set.Analyse();
  const htmltemplate::Data data{{"articles", ToValue(articles)}, {"article", ToValue(a)}};
  htmltemplate::StringSink w;
  const Error err = htmltemplate::Render(set, "t", data, w);
  ASSERT_FALSE(err) << err.Text();
  // The title and the & in the address come out escaped, while the Content markup passes
  // unchanged, line break included.
  EXPECT_EQ(w.out,
            "12|Kisa &amp; &lt;vjetar&gt;|<p>Prvi<br>\ndrugi</p>|kisa-i-vjetar|"
            "https://klix.example/kisa?a=1&amp;b=2|1|Prije 3 sati.|klix|t");

  htmltemplate::StringSink bad;
  const Error badErr = htmltemplate::Render(set, "bad", data, bad);
  ASSERT_TRUE(badErr);
  EXPECT_NE(badErr.Text().find(R"(no field "Nope" in type DisplayArticle)"), std::string::npos)
      << badErr.Text();
}

}  // namespace
}  // namespace web::model
