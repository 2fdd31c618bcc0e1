/*
 * Serves the home page and the article page. Each handler opens a store, awaits its query, wraps
 * the result as template data and renders it, answering with an error and returning early when a
 * step before rendering fails.
 */
#include "internal/server/pages.hpp"

#include "internal/database/articles.hpp"
#include "internal/database/database.hpp"
#include "internal/model/model.hpp"
#include "platform/router/router.hpp"

#include <charconv>
#include <string>

namespace web::server {

std::int64_t ArticleIDFromVar(std::string_view digits) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // A partial parse counts as a failure: "12a" stops at the "a", an empty text yields no number
  // and 9223372036854775808 is out of range, so all three give -1.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return -1;
  return id;
}

Task<> RootHandler(const Templates& templates, httpserver::ResponseWriter& wr,
                   const httpserver::Request& /*req*/) {
  auto [store, connectErr] = database::Connect();
  if (connectErr) co_return httpserver::WriteError(wr, 500, connectErr.Text());
  auto [articles, listErr] = co_await database::ArticlesForDay(store, model::Now());
  if (listErr) co_return httpserver::WriteError(wr, 500, listErr.Text());
  // The values point into `articles`, which therefore has to stay alive and unchanged until
  // RenderTemplate has returned.
  const htmltemplate::Data data{{"title", htmltemplate::Value::Text("Pocetna")},
                                {"articles", model::ToValue(articles)}};
  if (Error renderErr = RenderTemplate(templates, "homeHTML", htmltemplate::Value(data), wr)) {
    httpserver::WriteError(wr, 500, renderErr.Text());  // appended if output had begun
  }
}  // `store` ends its connections here, on every path

Task<> ArticleHandler(const Templates& templates, httpserver::ResponseWriter& wr,
                      const httpserver::Request& req) {
  auto [store, connectErr] = database::Connect();
  if (connectErr) co_return httpserver::WriteError(wr, 500, connectErr.Text());
  const std::int64_t articleID = ArticleIDFromVar(router::Var(req, "id"));
  // An owned copy, so that it can be moved into the lookup.
  std::string articleSlug(router::Var(req, "slug"));
  auto [article, lookupErr] = co_await database::ArticleByID(store, articleID, std::move(articleSlug));
  if (lookupErr) co_return httpserver::WriteError(wr, 404, lookupErr.Text());
  const htmltemplate::Data data{{"title", htmltemplate::Value::Text(article.Title)},
                                {"article", model::ToValue(article)}};
  if (Error renderErr = RenderTemplate(templates, "articleHTML", htmltemplate::Value(data), wr)) {
    httpserver::WriteError(wr, 500, renderErr.Text());
  }
}

}  // namespace web::server
