#pragma once

#include "platform/base/result.hpp"
#include "platform/base/task.hpp"
#include "platform/httpserver/httpserver.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}  // namespace re2

namespace web::router {

// Route variables: each name with the bytes it matched, in template order.
using Vars = std::vector<std::pair<std::string, std::string>>;

// An ordered table of path templates and the pages that serve them. Built before serving
// and only read afterwards, so one Router can serve every I/O thread without a lock.
class Router {
 public:
  using Page = std::function<Task<>(httpserver::ResponseWriter&, const httpserver::Request&)>;

  Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  // Adds a row after the existing ones. A template is literal text with variables
  // `{name}` (one or more bytes other than '/') or `{name:pattern}` (an RE2 expression;
  // braces inside it must balance). The whole decoded path must match, with no optional
  // trailing slash. Returns an error, and adds nothing, for unbalanced braces, an empty or
  // repeated name, a pattern RE2 rejects, or a missing page.
  Error Handle(std::string_view pathTemplate, Page page);

  // The page of the first row whose template matches `path` (a decoded path, bytes), with
  // that row's variables in `vars` in template order; nullptr and empty `vars` when no row
  // matches. The pointer stays valid while the Router lives and gets no new rows.
  const Page* Find(std::string_view path, Vars& vars) const;

  // The server's handler: a path that is not in clean form is answered 301 with its clean
  // Location and nothing else; otherwise the first matching row's page runs with the
  // variables in `req.vars`; otherwise the 404 error response "404 page not found".
  // Method and query play no part.
  Task<> Serve(httpserver::ResponseWriter& wr, httpserver::Request& req) const;

 private:
  struct Row;
  std::vector<Row> rows_;
};

// The bytes the route variable `name` matched in the request's path; "" when the request
// has no such variable.
std::string_view Var(const httpserver::Request& req, std::string_view name);

// The clean form of a decoded path: rooted, no empty, "." or ".." elements (".." removes
// the element before it and is dropped at the root), a trailing slash kept unless the
// result is "/". The empty path cleans to "/".
std::string CleanPath(std::string_view decodedPath);

// `cleanPath` escaped for a Location: ASCII letters, digits and "-._~$&+,/:;=@" stay as
// they are; every other byte becomes '%' and two upper-case hex digits.
std::string EscapePath(std::string_view cleanPath);

}  // namespace web::router
