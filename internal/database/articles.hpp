#pragma once

// The two read queries of the site: one calendar day's articles and one article by number
// and slug.

#include "internal/database/database.hpp"
#include "internal/model/model.hpp"
#include "platform/base/result.hpp"
#include "platform/base/task.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web::database {

// The error text of a lookup that found no article.
inline constexpr std::string_view kErrNoRows = "sql: no rows in result set";

// The articles stored on the calendar day of `day` (taken in day's own zone): created after
// midnight at the start of that date and before midnight at the start of the next, as the
// server reads those dates, with content longer than 10 characters, highest id first, display
// fields filled and content unchanged. Empty (no error) when nothing matches. On a prepare or
// execution failure `value` is empty; when a row cannot be read, or the server ends the row
// stream with an error, `value` holds the records read before it.
Task<Result<std::vector<model::DisplayArticle>>> ArticlesForDay(Store& store, model::Time day);

// The article with number `ID` and exactly the slug `slug`, with every "\n" of its content
// turned into "<br>\n" and its display fields filled. No such article: the error kErrNoRows.
// On any error `value` is the empty record.
Task<Result<model::DisplayArticle>> ArticleByID(Store& store, std::int64_t ID, std::string slug);

// `content` with every line feed replaced by "<br>\n".
std::string WithHtmlLineBreaks(std::string_view content);

}  // namespace web::database
