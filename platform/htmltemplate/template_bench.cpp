// Rendering speed of the shipped pages (web/tpl, loaded and analysed as the server does) into a
// sink that discards the bytes, plus the cost of one escaped title inside a loop and of the
// HTML escaper alone.

#include "platform/base/ascii.hpp"
#include "platform/htmltemplate/htmltemplate.hpp"
#include "platform/htmltemplate/internal/escapers.hpp"
#include "platform/htmltemplate/testing/article_record.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef WEB_TEMPLATE_DIR
#error "WEB_TEMPLATE_DIR names the directory of the shipped templates"
#endif

namespace web::htmltemplate {
namespace {

using namespace std::chrono;

// Headlines of the lengths and characters seen on the portals: mostly 50 to 110 bytes, some
// with non-ASCII letters, some with quotes or an ampersand the HTML escaper rewrites.
constexpr std::string_view kTitles[] = {
    "Vlada usvojila prijedlog budžeta za narednu godinu: šta se mijenja za građane",
    "Saobraćajna nesreća na magistralnom putu, jedna osoba povrijeđena",
    "\"Ne odustajemo\": sindikati najavili nove proteste ispred zgrade parlamenta",
    "Cijene goriva od ponedjeljka niže za nekoliko feninga",
    "Meteorolozi upozoravaju na jake udare vjetra i obilne padavine u cijeloj zemlji",
    "Ljekari & medicinske sestre traže povećanje plata i bolje uslove rada",
    "Utakmica prekinuta zbog nevremena, nastavak sutra u 18 sati",
    "Otvoren novi most preko rijeke: \"Ovo je dan koji smo dugo čekali\"",
    "Izložba mladih umjetnika u galeriji u centru grada",
    "Skupština grada danas o planu izgradnje novih vrtića i škola",
};
// Indexed with i % 3 in makeArticles, where SourceId is that index plus one, so the count must
// stay at three.
constexpr std::string_view kSources[] = {"klix", "srpskainfo", "vevarazavuv"};

// Lower-cases ASCII letters and digits, turns each run of other ASCII characters into one hyphen
// and drops non-ASCII bytes without a trace. "Ljekari & medicinske" gives "ljekari-medicinske":
// the first space adds the hyphen, and the ampersand and second space find it already there.
std::string slugOf(std::string_view title) {
  std::string s;
  for (const char c : title) {
    // Where char is signed, the bytes of a non-ASCII letter are negative and would pass the test
    // for being below 0x80.
    const auto u = static_cast<unsigned char>(c);
    if (IsAlnum(c)) {
      s += ToLower(c);
    } else if (u < 0x80 && !s.empty() && s.back() != '-') {
      s += '-';
    }
  }
  while (!s.empty() && s.back() == '-') s.pop_back();
  return s;
}

// A trusted body of about `size` bytes: paragraphs with some inline markup and links.
std::string bodyOf(std::size_t size) {
  constexpr std::string_view kParagraphs[] = {
      "<p>Prema riječima nadležnih, radovi na obnovi dionice trebali bi biti završeni do kraja "
      "mjeseca, a saobraćaj će se do tada odvijati jednom trakom uz pojačan nadzor policije.</p>\n",
      "<p>Kako je navedeno u saopćenju, <strong>građani se mole</strong> da prate obavještenja i "
      "koriste alternativne pravce kada god je to moguće.</p>\n",
      "<p>Više informacija dostupno je na <a href=\"https://example.com/obavjestenja?id=42&amp;lang=bs\">"
      "službenoj stranici</a>, gdje se redovno objavljuju novosti.</p>\n",
      "<p>Iz udruženja poslodavaca poručuju da je dogovor moguć, ali da je potrebno vrijeme: "
      "<em>\"Razgovori se nastavljaju naredne sedmice\"</em>, rekao je predsjednik udruženja.</p>\n",
  };
  std::string body;
  // Adds whole paragraphs until the size is reached, so the body may run over by part of one but
  // is never cut inside a tag. A size of 0 gives an empty body.
  for (std::size_t i = 0; body.size() < size; ++i) body += kParagraphs[i % std::size(kParagraphs)];
  return body;
}

// Everything derives from the index and a fixed time, so each run renders the same pages. Article
// 13 gets title 3, source index 1 with SourceId 2, and ID 48226; it is 7 * 13 = 91 minutes old and
// reads "Prije 1 sati."
std::vector<ArticleRecord> makeArticles(int n, std::size_t bodySize) {
  const Time now{sys_days{2024y / 3 / 7} + 12h, 1h};
  std::vector<ArticleRecord> v;
  for (int i = 0; i < n; ++i) {
    const std::string_view title = kTitles[static_cast<std::size_t>(i) % std::size(kTitles)];
    ArticleRecord a;
    a.ID = 48213 + i;
    a.Title = title;
    a.Content = TrustedHtml(bodyOf(bodySize));
    a.Slug = slugOf(title);
    a.SourceId = i % 3 + 1;
    a.OriginalUrl = "https://www." + std::string(kSources[i % 3]) + ".ba/vijesti/" + a.Slug + "/" +
                    std::to_string(a.ID);
    a.CreatedAt = Time{now.sec - minutes(7 * i), now.nsec, now.offset};
    const auto ago = 7 * i;
    // Whole hours, rounded down: article 8 is 56 minutes old and still shown in minutes, article 9
    // at 63 minutes shows one hour.
    a.FormatedCreatedAt = ago < 60 ? "Prije " + std::to_string(ago) + " minuta."
                                   : "Prije " + std::to_string(ago / 60) + " sati.";
    a.SourceName = kSources[i % 3];
    v.push_back(std::move(a));
  }
  return v;
}

// The shipped templates, each file added under its base name in name order, then analysed.
const Set& shippedSet() {
  // Built on the first call and then shared. The benchmarks call this while passing arguments to
  // renderLoop, before its timed loop starts, so loading and analysis are not measured.
  static const Set set = [] {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(WEB_TEMPLATE_DIR)) {
      if (e.path().extension() == ".html") files.push_back(e.path());
    }
    // A directory is listed in no particular order, and a later file replaces templates of the
    // same name, so without sorting the set could differ between machines.
    std::sort(files.begin(), files.end());
    Set s;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      // A file that doesn't parse ends the program, since timings of an incomplete set would
      // mislead.
      if (Error e = s.AddFile(f.filename().string(), content.str())) {
        std::fprintf(stderr, "%s\n", e.Text().c_str());
        std::abort();
      }
    }
    s.Analyse();
    return s;
  }();
  return set;
}

struct DiscardSink {
  std::size_t bytes = 0;
  bool Write(std::string_view s) {
    bytes += s.size();
    // Makes the compiler treat the data pointer as used, so it can't drop the work behind it.
    benchmark::DoNotOptimize(s.data());
    return true;
  }
};

// Times whole renders of one template. The caller prepares the set and the data beforehand, so
// neither is part of the measurement.
void renderLoop(benchmark::State& state, const Set& set, std::string_view name, const Value& data) {
  std::size_t total = 0;
  for (auto _ : state) {
    DiscardSink sink;
    if (Error e = Render(set, name, data, sink)) {
      // Leaves before the totals are set, so a failed run reports the error and no throughput.
      state.SkipWithError(e.Text().c_str());
      return;
    }
    total += sink.bytes;
  }
  // The total spans all iterations and gives bytes per second; divided by the iteration count
  // below, it gives the size of one page.
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["page_bytes"] = static_cast<double>(total) / static_cast<double>(state.iterations());
}

// The home page with range(0) articles.
void BM_HomePage(benchmark::State& state) {
  // Declared before the data and alive until the loop ends, because the list is handed over as a
  // span, which owns nothing.
  const std::vector<ArticleRecord> articles = makeArticles(static_cast<int>(state.range(0)), 2000);
  const Data data{{"title", Value::Text("Pocetna")},
                  {"articles", Value::List(std::span<const ArticleRecord>(articles), &kArticleRecordList)}};
  renderLoop(state, shippedSet(), "homeHTML", Value(data));
}
BENCHMARK(BM_HomePage)->Arg(30)->Arg(100);

// The article page with a body of range(0) bytes.
void BM_ArticlePage(benchmark::State& state) {
  const std::vector<ArticleRecord> articles = makeArticles(1, static_cast<std::size_t>(state.range(0)));
  const Data data{{"title", Value::Text(articles[0].Title)},
                  {"article", Value::Record(&articles[0], &kArticleRecordType)}};
  renderLoop(state, shippedSet(), "articleHTML", Value(data));
}
BENCHMARK(BM_ArticlePage)->Arg(20 * 1024);

// One escaped 60-byte title per item: items per second give the time per title, executor
// included.
std::vector<ArticleRecord> sixtyByteTitles(int n) {
  // Only titles are used, so the bodies are left empty.
  std::vector<ArticleRecord> v = makeArticles(n, 0);
  for (int i = 0; i < n; ++i) {
    // 60 bytes, with characters the HTML escaper rewrites.
    std::string title = "Vijesti \"danas\" <" + std::to_string(1000 + i) + "> & sutra: vlada, sabor i opcine";
    title.resize(60, '.');
    v[static_cast<std::size_t>(i)].Title = title;
  }
  return v;
}

void BM_EscapedTitle(benchmark::State& state) {
  Set set;
  // The template prints nothing but titles, so what remains besides escaping is the loop and the
  // field lookup.
  if (Error e = set.AddFile("page.html", "{{range .}}{{.Title}}{{end}}")) std::abort();
  set.Analyse();
  const std::vector<ArticleRecord> articles = sixtyByteTitles(100);
  const Value data = Value::List(std::span<const ArticleRecord>(articles), &kArticleRecordList);
  for (auto _ : state) {
    DiscardSink sink;
    if (Render(set, "page.html", data, sink)) state.SkipWithError("render failed");
  }
  // Each iteration renders 100 titles. The factor must match the count passed to sixtyByteTitles.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_EscapedTitle);

// The HTML escaper alone on the same titles.
void BM_HTMLEscaper(benchmark::State& state) {
  const std::vector<ArticleRecord> articles = sixtyByteTitles(100);
  std::string out;
  // Room for 100 titles of 60 bytes with each byte grown to six, 36000 in all. Since clear() keeps
  // the capacity, the loop doesn't measure the buffer growing.
  out.reserve(100 * 60 * 6);
  for (auto _ : state) {
    out.clear();
    for (const ArticleRecord& a : articles) internal::AppendHTMLEscaped(a.Title, Kind::kPlain, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counted per title as in BM_EscapedTitle, so the gap between the two results is the cost of
  // everything around the escaper.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_HTMLEscaper);

}  // namespace
}  // namespace web::htmltemplate

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
