// The whole request path in-process: the bytes of one or more requests (sent in parts where
// the input has the bytes FF FF) go through the server's connection code, the router and the
// site's two pages into the real templates; the responses come back.
//
// The database is replaced at the handle boundary: the pages here are the site's own pages
// step for step (article number from the route variable, lookup, the lookup's error text as
// 404, the page data and the shipped templates through server::RenderTemplate), with the
// calls of database::Connect, ArticlesForDay and ArticleByID answered from a fixed table
// after a turn of the event loop, as a query would.
//
// Properties: every answer starts with a status line; the path in a redirect's Location is
// escaped and clean; the markers in the stored titles never come out as markup.

#include "fuzz/check.hpp"
#include "fuzz/shipped_templates.hpp"
#include "internal/database/articles.hpp"
#include "internal/model/model.hpp"
#include "internal/server/pages.hpp"
#include "internal/server/server.hpp"
#include "platform/httpserver/internal/head.hpp"
#include "platform/httpserver/inprocess.hpp"
#include "platform/router/router.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace web;
using model::DisplayArticle;


const model::Time kNow{std::chrono::sys_seconds{std::chrono::seconds{1709802300}}, std::chrono::hours{1}};

DisplayArticle stored(std::int64_t id, std::string title, std::string slug, std::string content,
                      std::int64_t source, std::chrono::seconds age) {
  DisplayArticle a;
  a.ID = id;
  a.Title = std::move(title);
  a.Slug = std::move(slug);
  a.Content = htmltemplate::TrustedHtml(std::move(content));
  a.OriginalUrl = "https://example.com/" + a.Slug + "?a=1&b=<marker>";
  a.SourceId = source;
  a.CreatedAt = model::Time{kNow.sec - age, kNow.nsec, kNow.offset};
  return a;
}

// The articles table of the fake database.
const std::vector<DisplayArticle>& table() {
  static const std::vector<DisplayArticle> table{
      stored(7, "<marker>\"' onmouseover=marker() </title><script>marker()</script>", "s-7",
             "<p>first</p>\n<p>second</p>", 1, std::chrono::minutes{5}),
      stored(2, "javascript:marker()", "a b%2F\xC4\x8D", "<p>two</p>", 2, std::chrono::hours{3}),
      stored(1, "plain", "1", "<p>one</p>", 3, std::chrono::hours{30}),
  };
  return table;
}

// Stands for a statement's round trip.
Task<> roundTrip() {
  const auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

Task<Result<std::vector<DisplayArticle>>> articlesForDay() {
  co_await roundTrip();
  std::vector<DisplayArticle> articles = table();
  for (DisplayArticle& a : articles) model::FillDisplayFields(a, kNow);
  co_return Result<std::vector<DisplayArticle>>{std::move(articles)};
}

Task<Result<DisplayArticle>> articleByID(std::int64_t id, std::string slug) {
  using Out = Result<DisplayArticle>;
  co_await roundTrip();
  if (id == 500) co_return Out{.err = Error("database: reading the row failed")};
  for (DisplayArticle a : table()) {
    if (a.ID != id || a.Slug != slug) continue;
    a.Content = htmltemplate::TrustedHtml(database::WithHtmlLineBreaks(a.Content.Text()));
    model::FillDisplayFields(a, kNow);
    co_return Out{std::move(a)};
  }
  co_return Out{.err = Error(std::string(database::kErrNoRows))};
}

Task<> rootPage(const server::Templates& templates, httpserver::ResponseWriter& wr,
                const httpserver::Request& /*req*/) {
  auto [articles, listErr] = co_await articlesForDay();
  if (listErr) co_return httpserver::WriteError(wr, 500, listErr.Text());
  const htmltemplate::Data data{{"title", htmltemplate::Value::Text("Pocetna")},
                                {"articles", model::ToValue(articles)}};
  if (Error renderErr =
          server::RenderTemplate(templates, "homeHTML", htmltemplate::Value(data), wr)) {
    httpserver::WriteError(wr, 500, renderErr.Text());
  }
}

Task<> articlePage(const server::Templates& templates, httpserver::ResponseWriter& wr,
                   const httpserver::Request& req) {
  const std::int64_t articleID = server::ArticleIDFromVar(router::Var(req, "id"));
  std::string articleSlug(router::Var(req, "slug"));
  auto [article, lookupErr] = co_await articleByID(articleID, std::move(articleSlug));
  if (lookupErr) co_return httpserver::WriteError(wr, 404, lookupErr.Text());
  const htmltemplate::Data data{{"title", htmltemplate::Value::Text(article.Title)},
                                {"article", model::ToValue(article)}};
  if (Error renderErr =
          server::RenderTemplate(templates, "articleHTML", htmltemplate::Value(data), wr)) {
    httpserver::WriteError(wr, 500, renderErr.Text());
  }
}

const router::Router& siteRoutes() {
  static const server::Templates templates{.set = fuzz::LoadShippedTemplates(),
                                            .loadErr = {}};
  static const router::Router routes = [] {
    router::Router r;
    FUZZ_CHECK(!r.Handle("/", [](httpserver::ResponseWriter& wr, const httpserver::Request& req) {
      return rootPage(templates, wr, req);
    }));
    FUZZ_CHECK(!r.Handle("/{id:[0-9]+}/{slug}",
                         [](httpserver::ResponseWriter& wr, const httpserver::Request& req) {
                           return articlePage(templates, wr, req);
                         }));
    return r;
  }();
  return routes;
}

bool kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~$&+,/:;=@%").find(static_cast<char>(c)) != std::string_view::npos;
}

void checkLocations(std::string_view out) {
  constexpr std::string_view kField = "\r\nLocation: ";
  for (std::size_t at = out.find(kField); at != std::string_view::npos; at = out.find(kField, at + 1)) {
    const std::size_t start = at + kField.size();
    const std::size_t end = out.find("\r\n", start);
    FUZZ_CHECK(end != std::string_view::npos);
    // The clean path sits between the scheme and authority of an absolute- or authority-form
    // target and the raw query.
    std::string_view path = out.substr(start, end - start);
    path = path.substr(0, path.find('?'));
    if (path.starts_with("//")) {
      path.remove_prefix(std::min(path.find('/', 2), path.size()));
    } else if (const std::size_t scheme = path.find("://"); scheme < path.find('/')) {
      path.remove_prefix(std::min(path.find('/', scheme + 3), path.size()));
    }
    FUZZ_CHECK(path.starts_with('/') && !path.starts_with("//"));
    for (const char c : path) FUZZ_CHECK(kept(static_cast<unsigned char>(c)));
    std::string decoded;
    FUZZ_CHECK(httpserver::internal::PercentDecode(path, decoded));
    FUZZ_CHECK(router::CleanPath(decoded) == decoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const router::Router& routes = siteRoutes();
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t sep = input.find("\xFF\xFF");
    pieces.push_back(input.substr(0, sep));
    if (sep == std::string_view::npos) break;
    input.remove_prefix(sep + 2);
  }
  httpserver::Options options;
  options.readTimeout = std::chrono::seconds{1};
  options.writeTimeout = std::chrono::seconds{1};
  auto handler = [&routes](httpserver::ResponseWriter& wr, httpserver::Request& req) {
    return routes.Serve(wr, req);
  };
  auto [out, err] = httpserver::ServeInProcess(pieces, handler, options);
  FUZZ_CHECK(!err);
  if (!out.empty()) FUZZ_CHECK(out.starts_with("HTTP/1.1 ") || out.starts_with("HTTP/1.0 "));
  checkLocations(out);
  FUZZ_CHECK(out.find("<marker") == std::string::npos);
  FUZZ_CHECK(out.find("<script>marker") == std::string::npos);
  return 0;
}
