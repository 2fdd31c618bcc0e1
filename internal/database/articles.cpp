#include "internal/database/articles.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace web::database {
namespace {

// Both bounds are strict, so a row stamped 2001-03-15 00:00:00 is in no day's list: it fails > for
// the 15th and < for the 14th. A NULL content has a NULL length, which drops the row too.
constexpr std::string_view kArticlesForDayQuery = R"(
  select id,title, content, slug, original_url, source_id, created_at from articles
  where created_at > $1 and created_at < $2 and LENGTH(content) > 10 order by id desc;
)";

constexpr std::string_view kArticleByIDQuery = R"(
  select id,title, content, slug, original_url, source_id, created_at from articles
  where id = $1 and slug = $2;
)";

// The texts move from the row into the record: a day's rows are held once, not twice.
Error takeArticle(pgclient::Rows& rows, model::DisplayArticle& article, std::string& content) {
  return rows.Take(article.ID, article.Title, content, article.Slug, article.OriginalUrl,
                   article.SourceId, article.CreatedAt);
}

}  // namespace

Task<Result<std::vector<model::DisplayArticle>>> ArticlesForDay(Store& store, model::Time day) {
  using Out = Result<std::vector<model::DisplayArticle>>;
  auto [stmt, prepareErr] = co_await store.Prepare(kArticlesForDayQuery);
  if (prepareErr) co_return Out{.err = prepareErr};
  const std::string todayDate = model::CalendarDate(day);
  const std::string tomorrowDate = model::CalendarDate(model::NextDay(day));
  // Untyped: the server reads each date as midnight at its start, in its own zone setting.
  const std::array<pgclient::Param, 2> params{{{todayDate}, {tomorrowDate}}};
  auto [rows, queryErr] = co_await stmt.Query(params);
  if (queryErr) co_return Out{.err = queryErr};
  std::vector<model::DisplayArticle> articles;
  articles.reserve(rows.Size());
  while (rows.Next()) {
    model::DisplayArticle article;
    std::string content;
    if (Error scanErr = takeArticle(rows, article, content)) {
      co_return Out{std::move(articles), scanErr};  // rows read so far travel with the error
    }
    article.Content = htmltemplate::TrustedHtml(std::move(content));
    model::FillDisplayFields(article, model::Now());
    articles.push_back(std::move(article));
  }
  if (const Error& streamErr = rows.Err()) {  // a stream cut short is an error, never a short day
    co_return Out{std::move(articles), streamErr};
  }
  co_return Out{std::move(articles)};
}

Task<Result<model::DisplayArticle>> ArticleByID(Store& store, std::int64_t ID, std::string slug) {
  using Out = Result<model::DisplayArticle>;
  auto [stmt, prepareErr] = co_await store.Prepare(kArticleByIDQuery);
  if (prepareErr) co_return Out{.err = prepareErr};
  // Typed, so that a number beyond the column's range finds nothing instead of failing.
  const std::string idText = std::to_string(ID);
  const std::array<pgclient::Param, 2> params{
      {{idText, pgclient::kInt8Oid}, {slug, pgclient::kTextOid}}};
  auto [rows, queryErr] = co_await stmt.Query(params);
  if (queryErr) co_return Out{.err = queryErr};
  if (!rows.Next()) {
    if (const Error& streamErr = rows.Err()) co_return Out{.err = streamErr};
    co_return Out{.err = Error(std::string(kErrNoRows))};
  }
  model::DisplayArticle article;
  std::string content;
  if (Error scanErr = takeArticle(rows, article, content)) co_return Out{.err = scanErr};
  if (content.find('\n') != std::string::npos) content = WithHtmlLineBreaks(content);
  article.Content = htmltemplate::TrustedHtml(std::move(content));
  model::FillDisplayFields(article, model::Now());
  co_return Out{std::move(article)};
}

std::string WithHtmlLineBreaks(std::string_view content) {
  // Sized exactly: growing by doubling would leave up to twice a long article's size.
  const auto breaks = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  std::string out;
  out.reserve(content.size() + breaks * 4);
  for (const char c : content) {
    if (c == '\n') {
      out.append("<br>\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace web::database
