#pragma once

#include "internal/server/server.hpp"
#include "platform/base/result.hpp"
#include "platform/base/task.hpp"
#include "platform/httpserver/httpserver.hpp"

#include <cstdint>
#include <string_view>

namespace web::server {

// The home page: the articles stored on the current local day, rendered through "homeHTML" of
// `templates`. Database failures answer 500, a failed render 500 (appended to a partial page).
Task<> RootHandler(const Templates& templates, httpserver::ResponseWriter& wr,
                   const httpserver::Request& req);

// The article page for the route variables "id" and "slug", rendered through "articleHTML" of
// `templates`. Every lookup failure answers 404 with its text; a failed render 500.
Task<> ArticleHandler(const Templates& templates, httpserver::ResponseWriter& wr,
                      const httpserver::Request& req);

// The "id" variable as a signed 64-bit number: decimal digits, leading zeros allowed; -1 when
// the digits do not fit.
std::int64_t ArticleIDFromVar(std::string_view digits);

}  // namespace web::server
