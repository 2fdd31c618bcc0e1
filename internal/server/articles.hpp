#pragma once

#include "platform/base/result.hpp"
#include "platform/base/task.hpp"
#include "platform/httpserver/httpserver.hpp"

namespace web::server {

// The home page: the articles stored on the current local day, rendered through "homeHTML".
// Database failures answer 500, a failed render 500 (appended to a partial page).
Task<> rootHandler(httpserver::ResponseWriter& wr, const httpserver::Request& req);

// The article page for the route variables "id" and "slug", rendered through "articleHTML".
// Every lookup failure answers 404 with its text; a failed render 500.
Task<> articleHandler(httpserver::ResponseWriter& wr, const httpserver::Request& req);

// The "id" variable as a signed 64-bit number: decimal digits, leading zeros allowed; -1 when
// the digits do not fit.
std::int64_t articleIDFromVar(std::string_view digits);

}  // namespace web::server
