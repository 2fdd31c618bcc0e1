/*
 * Compiles path templates into RE2 expressions and answers each request from the first one that
 * matches. Handle builds a whole row locally and appends it only once every check has passed, so a
 * failed call leaves the table as it was. Serve compares the request path with its CleanPath form
 * first, and only an unchanged path goes on to Find. Find fills the request's variables, which the
 * page then reads through Var.
 */
#include "platform/router/router.hpp"

#include "platform/base/ascii.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace web::router {

struct Router::Row {
  // RE2 objects can be neither copied nor moved, so the row holds a pointer and can itself move
  // when the vector grows.
  std::unique_ptr<const re2::RE2> re;
  // Per variable: its name and the index of its group among the expression's groups
  // (a pattern may bring groups of its own, so the indices need not be consecutive).
  std::vector<std::pair<std::string, int>> vars;
  // Counts the groups inside variable patterns too; Find sizes its array from it.
  int groups = 0;
  Page page;
};

namespace {

// A decoded path is bytes, not text: match it byte by byte.
re2::RE2::Options pathOptions() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  // A rejected pattern is reported through the Error that Handle returns, not through RE2's log.
  options.set_log_errors(false);
  return options;
}

std::string quote(std::string_view literal) {
  return re2::RE2::QuoteMeta(re2::StringPiece(literal.data(), literal.size()));
}

}  // namespace

// These members are defined here because destroying or moving the row vector needs the complete
// Row type, which the header only declares.
Router::Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

Error Router::Handle(std::string_view pathTemplate, Page page) {
  const std::string where = "route \"" + std::string(pathTemplate) + "\": ";
  if (!page) return Error(where + "no page");
  const re2::RE2::Options options = pathOptions();
  Row row;
  std::string expr = "^";
  // Group 0 is the whole match, so the first variable gets index 1.
  int group = 1;
  std::size_t i = 0;
  while (i < pathTemplate.size()) {
    const std::size_t open = pathTemplate.find_first_of("{}", i);
    if (open == std::string_view::npos) {
      expr += quote(pathTemplate.substr(i));
      break;
    }
    if (pathTemplate[open] == '}') return Error(where + "unbalanced braces");
    expr += quote(pathTemplate.substr(i, open - i));
    // The variable ends at the brace that balances its opening one, so a pattern may use
    // counted repetition such as [0-9]{4}.
    std::size_t close = open + 1;
    for (int depth = 1; close < pathTemplate.size(); ++close) {
      if (pathTemplate[close] == '{') ++depth;
      if (pathTemplate[close] == '}' && --depth == 0) break;
    }
    if (close >= pathTemplate.size()) return Error(where + "unbalanced braces");
    const std::string_view inside = pathTemplate.substr(open + 1, close - open - 1);
    // Only the first colon splits, so a pattern may hold colons itself, as in "{x:(?:a|b)}".
    const std::size_t colon = inside.find(':');
    const std::string_view name = inside.substr(0, colon);
    const std::string_view pattern =
        colon == std::string_view::npos ? std::string_view("[^/]+") : inside.substr(colon + 1);
    if (name.empty() || name.find_first_of("{}") != std::string_view::npos) {
      return Error(where + "bad variable name \"" + std::string(name) + "\"");
    }
    if (std::any_of(row.vars.begin(), row.vars.end(),
                    [name](const auto& var) { return var.first == name; })) {
      return Error(where + "variable \"" + std::string(name) + "\" appears twice");
    }
    // Compiling the pattern by itself rejects one such as "a)(b", which would become valid inside
    // the added parentheses and shift the later group numbers.
    const re2::RE2 alone(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!alone.ok()) {
      return Error(where + "variable \"" + std::string(name) + "\": " + alone.error());
    }
    row.vars.emplace_back(std::string(name), group);
    // In "/{a:(x|y)z}/{b}", a has index 1, its inner group takes 2, and b gets 3.
    group += 1 + alone.NumberOfCapturingGroups();
    // The parentheses capture the value and also keep an alternation such as "a|b" from splitting
    // the whole expression.
    expr += "(";
    expr += pattern;
    expr += ")";
    i = close + 1;
  }
  expr += "$";
  auto re = std::make_unique<const re2::RE2>(expr, options);
  // Patterns that compile separately can still fail together, for example when two of them use the
  // same group name.
  if (!re->ok()) return Error(where + re->error());
  row.groups = re->NumberOfCapturingGroups();
  row.re = std::move(re);
  row.page = std::move(page);
  rows_.push_back(std::move(row));
  return Error();
}

const Router::Page* Router::Find(std::string_view path, Vars& vars) const {
  vars.clear();
  const re2::StringPiece text(path.data(), path.size());
  // Rows have few groups; only an unusual template needs the heap.
  std::array<re2::StringPiece, 8> few;
  std::vector<re2::StringPiece> many;
  for (const Row& row : rows_) {
    // A row without variables needs no groups, which lets RE2 answer with its DFA alone.
    const std::size_t count = row.vars.empty() ? 0 : static_cast<std::size_t>(row.groups) + 1;
    re2::StringPiece* groups = few.data();
    // The eight slots hold the whole match and up to seven groups; a row with eight groups has a
    // count of 9 and uses the vector.
    if (count > few.size()) {
      many.resize(count);
      groups = many.data();
    }
    if (!row.re->Match(text, 0, text.size(), re2::RE2::ANCHOR_BOTH, groups,
                       static_cast<int>(count))) {
      continue;
    }
    vars.reserve(row.vars.size());
    for (const auto& [name, index] : row.vars) {
      // The piece points into the path, so its bytes are copied for the variables to outlast it.
      const re2::StringPiece got = groups[static_cast<std::size_t>(index)];
      vars.emplace_back(name, std::string(got.data(), got.size()));
    }
    return &row.page;
  }
  return nullptr;
}

Task<> Router::Serve(httpserver::ResponseWriter& wr, httpserver::Request& req) const {
  std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    std::string location;
    if (req.form == httpserver::TargetForm::kAbsolute) {
      location = req.scheme + "://" + req.authority;
    } else if (req.form == httpserver::TargetForm::kAuthority) {
      location = "//" + req.authority;
    }
    // A clean path begins with exactly one slash, so a Location made of the path alone cannot be
    // read as "//host".
    location += EscapePath(clean);
    if (req.hasQuery) {
      location += '?';
      location += req.rawQuery;
    }
    wr.Headers().Set("Location", location);
    wr.WriteHeader(301);
    co_return;
  }
  const Page* page = Find(req.path, req.vars);
  if (page == nullptr) co_return httpserver::WriteError(wr, 404, "404 page not found");
  // The page runs from inside the table, so the Router must stay alive and gain no rows until the
  // coroutine finishes.
  co_await (*page)(wr, req);
}

// The view points into the request's variables and lasts only while they are unchanged. An empty
// result can also mean that a pattern such as "a*" matched no bytes.
std::string_view Var(const httpserver::Request& req, std::string_view name) {
  for (const auto& [key, value] : req.vars) {
    if (key == name) return value;
  }
  return {};
}

std::string CleanPath(std::string_view decodedPath) {
  if (decodedPath.empty()) return "/";
  // `out` holds "/" followed by the kept elements joined with "/", never a trailing '/'.
  std::string out;
  out.reserve(decodedPath.size() + 1);
  out.push_back('/');
  std::size_t i = 0;
  while (i <= decodedPath.size()) {
    std::size_t end = decodedPath.find('/', i);
    if (end == std::string_view::npos) end = decodedPath.size();
    const std::string_view element = decodedPath.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Cutting at the last slash turns "/a/b" into "/a"; for "/a" the slash is at 0, and the
      // minimum of 1 keeps the root.
      out.resize(std::max<std::size_t>(out.rfind('/'), 1));
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(element);
  }
  // Elements were joined without a final slash, so it is put back here: "/a//b/../c/" gives
  // "/a/c/", while "/a/../" stays "/".
  if (decodedPath.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

std::string EscapePath(std::string_view cleanPath) {
  // The percent sign, '?' and '#' are not kept, so a literal one in the decoded path cannot be
  // read as an escape or start a query or fragment.
  static constexpr std::array<bool, 256> keep = [] {
    std::array<bool, 256> table{};
    for (unsigned c = 0; c < 256; ++c) table[c] = IsAlnum(static_cast<unsigned char>(c));
    for (char c : std::string_view("-._~$&+,/:;=@")) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  std::string out;
  out.reserve(cleanPath.size());
  for (const char c : cleanPath) {
    // Plain char may be signed, and a byte above 0x7F would then give a negative index.
    const auto byte = static_cast<unsigned char>(c);
    if (keep[byte]) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high half comes first: a space, 0x20, becomes "%20".
      out.push_back(kUpperHexDigits[byte >> 4]);
      out.push_back(kUpperHexDigits[byte & 0xF]);
    }
  }
  return out;
}

}  // namespace web::router
