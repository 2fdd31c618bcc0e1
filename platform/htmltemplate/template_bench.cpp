// Rendering speed of a page like the home page: a list of article records into a sink that
// discards the bytes.

#include "platform/htmltemplate/htmltemplate.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace web::htmltemplate {
namespace {

using namespace std::chrono;

struct Article {
  std::int64_t ID;
  std::string Title;
  TrustedHtml Content;
  std::string Slug;
  std::string OriginalUrl;
  std::int64_t SourceId;
  Time CreatedAt;
  std::string FormatedCreatedAt;
  std::string SourceName;
};

const Article& A(const void* p) { return *static_cast<const Article*>(p); }

const RecordField kFields[] = {
    {"ID", [](const void* p) { return Value::Int(A(p).ID); }},
    {"Title", [](const void* p) { return Value(A(p).Title); }},
    {"Content", [](const void* p) { return Value(A(p).Content); }},
    {"Slug", [](const void* p) { return Value(A(p).Slug); }},
    {"OriginalUrl", [](const void* p) { return Value(A(p).OriginalUrl); }},
    {"SourceId", [](const void* p) { return Value::Int(A(p).SourceId); }},
    {"CreatedAt", [](const void* p) { return Value::TimeOf(A(p).CreatedAt); }},
    {"FormatedCreatedAt", [](const void* p) { return Value(A(p).FormatedCreatedAt); }},
    {"SourceName", [](const void* p) { return Value(A(p).SourceName); }},
};
const RecordType kType{"DisplayArticle", kFields};
const ListType kList{sizeof(Article), [](const void* p) { return Value::Record(p, &kType); }};

std::vector<Article> MakeArticles(int n) {
  std::vector<Article> v;
  for (int i = 0; i < n; ++i) {
    // 60 bytes, with characters the HTML escaper rewrites.
    std::string title = "Vijesti \"danas\" <" + std::to_string(1000 + i) + "> & sutra: vlada, sabor i opcine";
    title.resize(60, '.');
    v.push_back({i + 1, title,
                 TrustedHtml("<p>Prvi red s nesto teksta o dogadajima dana.</p>\n<p>Drugi <i>red</i> i "
                             "<a href=\"https://example.com/x\">poveznica</a>.</p>"),
                 "vijesti-danas-" + std::to_string(i), "https://example.com/a?x=1&y=2", 3,
                 Time{sys_days{2024y / 3 / 7} + 8h + 5min, 1h}, "Prije 5 minuta.", "vevarazavuv"});
  }
  return v;
}

constexpr std::string_view kPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{{.title}}</title></head>\n<body>\n"
    "<h1>{{.title}}</h1>\n<ul>\n"
    "{{range .articles}}<li><a href=\"/{{.ID}}/{{.Slug}}\">{{.Title}}</a> <span>{{.FormatedCreatedAt}}</span> "
    "({{.SourceName}})\n<div class=\"content\">{{.Content}}</div></li>\n{{end}}"
    "</ul>\n</body></html>\n";

struct DiscardSink {
  std::size_t bytes = 0;
  bool Write(std::string_view s) {
    bytes += s.size();
    benchmark::DoNotOptimize(s.data());
    return true;
  }
};

Set MakeSet(std::string_view source) {
  Set set;
  if (Error e = set.AddFile("page.html", source)) std::abort();
  set.Analyse();
  return set;
}

void BM_HomePage(benchmark::State& state) {
  const Set set = MakeSet(kPage);
  const std::vector<Article> articles = MakeArticles(static_cast<int>(state.range(0)));
  const Data data{{"title", Value::Text("Pocetna")},
                  {"articles", Value::List(std::span<const Article>(articles), &kList)}};
  std::size_t total = 0;
  for (auto _ : state) {
    DiscardSink sink;
    if (Render(set, "page.html", data, sink)) state.SkipWithError("render failed");
    total += sink.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_HomePage)->Arg(30)->Arg(100);

// One escaped 60-byte title per item: items per second give the time per title.
void BM_EscapedTitle(benchmark::State& state) {
  const Set set = MakeSet("{{range .}}{{.Title}}{{end}}");
  const std::vector<Article> articles = MakeArticles(100);
  const Value data = Value::List(std::span<const Article>(articles), &kList);
  for (auto _ : state) {
    DiscardSink sink;
    if (Render(set, "page.html", data, sink)) state.SkipWithError("render failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_EscapedTitle);

}  // namespace
}  // namespace web::htmltemplate

BENCHMARK_MAIN();
