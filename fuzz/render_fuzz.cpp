// Rendering with arbitrary data. Two properties that no value ever breaks out of its context:
//  - the site's pages (homeHTML, articleHTML) rendered with arbitrary texts in every field a
//    record shows (title, slug, link, source, age) have exactly the tags, attribute quotes and
//    ends of the same pages rendered with harmless texts: the bytes < > " ' occur in the same
//    order, so a marker in a title never becomes a tag, an attribute or a script;
//  - one action in each kind of context (a text, or a time formatted by a layout from the
//    data): the text outside the action is the template's, and read by the context tracker
//    the inserted text leaves the parser in the context where the action started, without a
//    '<' and without the quote that would end its value.

#include "fuzz/check.hpp"
#include "fuzz/shipped_templates.hpp"
#include "internal/model/model.hpp"
#include "platform/htmltemplate/htmltemplate.hpp"
#include "platform/htmltemplate/internal/context.hpp"
#include "platform/htmltemplate/internal/transition.hpp"

#include "platform/htmltemplate/testing/contexts.hpp"
#include "platform/htmltemplate/testing/string_sink.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace web::htmltemplate;
using namespace web::htmltemplate::internal;
using web::model::DisplayArticle;

// The same contexts with a time formatted by a layout from the data in place of the value.
constexpr std::string_view kFormatted = "{{.t.Format .layout}}";

struct Sets {
  std::unique_ptr<Set> site = web::fuzz::LoadShippedTemplates();
  Set contexts;
  Set formatted;
  Sets() {
    for (std::size_t i = 0; i < kContextTemplates.size(); ++i) {
      const std::string tpl = std::string(kContextTemplates[i]) + std::string(kContextProbe);
      FUZZ_CHECK(!contexts.AddFile("c" + std::to_string(i), tpl));
      std::string viaFormat = tpl;
      viaFormat.replace(viaFormat.find("{{.}}"), 5, kFormatted);
      FUZZ_CHECK(!formatted.AddFile("c" + std::to_string(i), viaFormat));
    }
    contexts.Analyse();
    formatted.Analyse();
  }
};

// Every point in time the database client reads: years 1 to ten digits, offsets up to
// ±99:59:59.
web::Time consumeTime(FuzzedDataProvider& in) {
  return web::Time{std::chrono::sys_seconds{std::chrono::seconds{
                       in.ConsumeIntegralInRange<std::int64_t>(-62'135'956'799, 315'569'457'833'140'798)}},
                   in.ConsumeIntegralInRange<std::int32_t>(0, 999'999'999),
                   std::chrono::seconds{in.ConsumeIntegralInRange<int>(-359'999, 359'999)}};
}

const Sets& theSets() {
  static const Sets sets;
  return sets;
}

// `value` inserted by the action of context `which`; with `when`, the text of the action is
// that time formatted by `value` as the layout.
void checkContext(std::size_t which, const std::string& value, const web::Time* when = nullptr) {
  const std::string_view tpl = kContextTemplates[which];
  const std::size_t hole = tpl.find("{{.}}");
  const std::string before(tpl.substr(0, hole));
  const std::string after = std::string(tpl.substr(hole + 5)) + std::string(kContextProbe);
  StringSink w;
  const std::string name = "c" + std::to_string(which);
  web::Error err;
  if (when != nullptr) {
    const Data data{{"t", Value::TimeOf(*when)}, {"layout", Value::Text(value)}};
    err = Render(theSets().formatted, name, Value(data), w);
  } else {
    err = Render(theSets().contexts, name, Value::Text(value), w);
  }
  FUZZ_CHECK(!err);
  FUZZ_CHECK(w.out.size() >= before.size() + after.size());
  FUZZ_CHECK(w.out.starts_with(before) && w.out.ends_with(after));
  const std::string inserted = w.out.substr(before.size(), w.out.size() - before.size() - after.size());
  const Context c0 = Nudge(EscapeText(Context{}, before).context);
  const Context c1 = EscapeText(Context{}, before + inserted).context;
  FUZZ_CHECK(c1.state == c0.state && c1.delim == c0.delim && c1.element == c0.element &&
        c1.braceDepth == c0.braceDepth);
  FUZZ_CHECK(inserted.find('<') == std::string::npos);
  const char closer = before.back();
  if (closer == '"' || closer == '\'' || closer == '`') FUZZ_CHECK(inserted.find(closer) == std::string::npos);
  if (before.ends_with("=")) FUZZ_CHECK(inserted.find_first_of(" \t\n\f\r>") == std::string::npos);
}

// The bytes that open or close tags, attribute values and script strings, in order.
std::string structure(std::string_view html) {
  std::string s;
  for (const char c : html) {
    if (c == '<' || c == '>' || c == '"' || c == '\'') s.push_back(c);
  }
  return s;
}

struct Page {
  std::vector<DisplayArticle> articles;
  std::string title;
};

std::string renderPage(bool home, const Page& page) {
  StringSink w;
  web::Error err;
  if (home) {
    const Data data{{"title", Value::Text(page.title)}, {"articles", web::model::ToValue(page.articles)}};
    err = Render(*theSets().site, "homeHTML", Value(data), w);
  } else {
    const Data data{{"title", Value::Text(page.title)}, {"article", web::model::ToValue(page.articles[0])}};
    err = Render(*theSets().site, "articleHTML", Value(data), w);
  }
  FUZZ_CHECK(!err);
  return w.out;
}

void checkPages(FuzzedDataProvider& in) {
  const bool home = in.ConsumeBool();
  const std::size_t count = home ? in.ConsumeIntegralInRange<std::size_t>(0, 3) : 1;
  Page hostile, harmless;
  hostile.title = in.ConsumeRandomLengthString(200);
  harmless.title = "x";
  for (std::size_t i = 0; i < count; ++i) {
    DisplayArticle a;
    a.ID = in.ConsumeIntegral<std::int64_t>();
    a.SourceId = in.ConsumeIntegral<std::int64_t>();
    a.CreatedAt = consumeTime(in);
    a.Content = TrustedHtml("<p>body</p>");
    DisplayArticle b = a;
    for (std::string* field : {&a.Title, &a.Slug, &a.OriginalUrl, &a.SourceName, &a.FormatedCreatedAt}) {
      *field = in.ConsumeRandomLengthString(120);
    }
    b.Title = b.Slug = b.OriginalUrl = b.SourceName = b.FormatedCreatedAt = "x";
    hostile.articles.push_back(std::move(a));
    harmless.articles.push_back(std::move(b));
  }
  const std::string got = renderPage(home, hostile);
  const std::string want = renderPage(home, harmless);
  if (structure(got) != structure(want)) {
    // Where the two part: the text around the first structural byte that differs.
    const std::string a = structure(got), b = structure(want);
    std::size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
    auto around = [k](const std::string& html) {
      std::size_t seen = 0, i = 0;
      for (; i < html.size(); ++i) {
        if (std::string_view("<>\"'").find(html[i]) != std::string_view::npos && seen++ == k) break;
      }
      const std::size_t from = i > 80 ? i - 80 : 0;
      return html.substr(from, 160);
    };
    std::fprintf(stderr, "hostile: ...%s...\nharmless: ...%s...\n", around(got).c_str(), around(want).c_str());
  }
  FUZZ_CHECK(structure(got) == structure(want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  const std::size_t which = in.ConsumeIntegralInRange<std::size_t>(0, kContextTemplates.size());
  if (which == kContextTemplates.size()) {
    checkPages(in);
  } else {
    const bool viaFormat = in.ConsumeBool();
    const web::Time when = viaFormat ? consumeTime(in) : web::Time{};
    checkContext(which, in.ConsumeRemainingBytesAsString(), viaFormat ? &when : nullptr);
  }
  return 0;
}
