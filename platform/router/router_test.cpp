/*
 * Tests the router at three levels: CleanPath, EscapePath, Find and Handle directly, Serve as a
 * coroutine with a fake writer, and the router behind a real server connection. Most of them use
 * the same two rows, a home page at "/" and an article at "/{id:[0-9]+}/{slug}", with stub pages
 * whose output tells which row ran. The cases give paths as the server hands them over, already
 * decoded, and that is why many hold raw bytes.
 */
#include "platform/router/router.hpp"

#include "platform/httpserver/testing/http_vectors.hpp"
#include "platform/httpserver/testing/server_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web::router {
namespace {

using namespace std::string_literals;

// Records what a handler did; commits like the server's writer (first status wins, the
// first write commits 200).
class FakeWriter : public httpserver::ResponseWriter {
 public:
  httpserver::Header& Headers() override { return header; }
  void WriteHeader(int code) override {
    if (committed) return;
    committed = true;
    status = code;
  }
  bool Write(std::string_view bytes) override {
    // Does nothing when a status was already chosen, so a write after a 404 leaves the 404 in
    // place.
    WriteHeader(200);
    ++writes;
    body.append(bytes);
    return true;
  }
  bool Committed() const override { return committed; }

  httpserver::Header header;
  bool committed = false;
  int status = 0;
  // Counts calls and not bytes, so even an empty write shows up when a test expects no body.
  int writes = 0;
  std::string body;
};

Task<> homeStub(httpserver::ResponseWriter& wr, const httpserver::Request&) {
  wr.Write("<!DOCTYPE html>\n<html><body>home</body></html>\n");
  co_return;
}

// Prints the variables it finds through Var, so the body shows what the router captured.
Task<> articleStub(httpserver::ResponseWriter& wr, const httpserver::Request& req) {
  std::string line = "id=";
  line += Var(req, "id");
  line += " slug=";
  line += Var(req, "slug");
  line += "\n";
  wr.Write(line);
  co_return;
}

// The two real rows, returned by value so every test also relies on the move.
Router realRows() {
  Router r;
  // An Error is false when the call succeeded.
  EXPECT_FALSE(r.Handle("/", homeStub));
  EXPECT_FALSE(r.Handle("/{id:[0-9]+}/{slug}", articleStub));
  return r;
}

void serve(const Router& r, FakeWriter& wr, httpserver::Request& req) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  // The completion handler stores an exception instead of throwing it. It is thrown again after
  // run() returns, so a failing page fails the test that called serve.
  boost::asio::co_spawn(io, r.Serve(wr, req), [&failure](std::exception_ptr e) { failure = e; });
  // Returns when the coroutine is done, so the references to `wr`, `req` and the local `failure`
  // hold until then.
  io.run();
  if (failure) std::rethrow_exception(failure);
}

httpserver::Request originRequest(std::string path) {
  httpserver::Request req;
  req.method = "GET";
  // Copied before `path` is moved from in the next statement.
  req.target = path;
  req.path = std::move(path);
  return req;
}

TEST(CleanPath, FollowsTheElementRules) {
  struct Case {
    std::string path;
    std::string want;
  };
  // In "/a/b/../c/./d/" the ".." takes "/a/b" back to "/a", "." adds nothing, and the final slash
  // is kept: "/a/c/d/". Just the exact elements "." and ".." are special, so "..." and "..a" stay.
  // The last row holds a NUL, which needs the "s" suffix to survive in the literal.
  const Case cases[] = {
      {"", "/"},
      {"*", "/*"},
      {"a/b", "/a/b"},
      {"/", "/"},
      {"//", "/"},
      {"///a///", "/a/"},
      {"/a/../", "/"},
      {"/a/..", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/./", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/../12/x", "/12/x"},
      {"/a/b/../../..", "/"},
      {"/a/b/../c/./d/", "/a/c/d/"},
      {"/12//some-title", "/12/some-title"},
      {"/12/./some-title", "/12/some-title"},
      {"/12/.", "/12"},
      {"/12/some-title/", "/12/some-title/"},
      {"/12/", "/12/"},
      {"/.../x", "/.../x"},
      {"/..a/b", "/..a/b"},
      {"/.x", "/.x"},
      {"/12/a/b", "/12/a/b"},
      {"/ab/cd/../ef", "/ab/ef"},
      {"/a\0b/./c"s, "/a\0b/c"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    EXPECT_EQ(CleanPath(c.path), c.want);
    // Serve redirects whenever a path differs from its clean form. If a clean form could be
    // cleaned further, the client would be redirected again after following the Location.
    EXPECT_EQ(CleanPath(c.want), c.want) << "a clean form is its own clean form";
  }
}

TEST(EscapePath, KeepsTheUnreservedAndSomeDelimiters) {
  EXPECT_EQ(EscapePath("/AZaz09-._~$&+,/:;=@"), "/AZaz09-._~$&+,/:;=@");
  // '%' is escaped too, so a decoded path that holds a percent sign is not read as an escape
  // later.
  EXPECT_EQ(EscapePath("!\"#%'()*<>?[\\]^`{|} "), "%21%22%23%25%27%28%29%2A%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D%20");
  EXPECT_EQ(EscapePath("\x00\x01\x1F\x7F\x80\xC5\xBE\xFF"s), "%00%01%1F%7F%80%C5%BE%FF");
}

// The Location of every redirect, given the request as the server parsed it.
TEST(Serve, RedirectsToTheCleanLocation) {
  struct Case {
    std::string target;  // for the trace only
    httpserver::TargetForm form;
    std::string scheme, authority, path;
    bool hasQuery;
    std::string rawQuery;
    std::string want;
  };
  using enum httpserver::TargetForm;
  // `path` is the decoded form of `target`. A "%2F" has therefore become an ordinary '/' and stays
  // one in the Location, while "%c5%be" is escaped anew with upper-case digits. The query is never
  // decoded, so even the invalid "%zz" comes back as it was. "\xC5\xBE" stands apart from "ena"
  // because 'e' is a hex digit and would join the escape.
  const Case cases[] = {
      {"//", kOrigin, "", "", "//", false, "", "/"},
      {"/a/../", kOrigin, "", "", "/a/../", false, "", "/"},
      {"/12//some-title", kOrigin, "", "", "/12//some-title", false, "", "/12/some-title"},
      {"/12/./some-title?p=2", kOrigin, "", "", "/12/./some-title", true, "p=2", "/12/some-title?p=2"},
      {"/12//%c5%beena", kOrigin, "", "", "/12//\xC5\xBE" "ena", false, "", "/12/%C5%BEena"},
      {"/12//a%2Fb", kOrigin, "", "", "/12//a/b", false, "", "/12/a/b"},
      {"/x//!$&'()*+,;=:@~-._", kOrigin, "", "", "/x//!$&'()*+,;=:@~-._", false, "",
       "/x/%21$&%27%28%29%2A+,;=:@~-._"},
      {"/x//%20%22...%FF", kOrigin, "", "", "/x// \"#%<>?[\\]^`{|}\0\x7F\xFF"s, false, "",
       "/x/%20%22%23%25%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D%00%7F%FF"},
      {"/x//%7euser", kOrigin, "", "", "/x//~user", false, "", "/x/~user"},
      {"/x//%2541", kOrigin, "", "", "/x//%41", false, "", "/x/%2541"},
      {"/a+b//c%2Bd", kOrigin, "", "", "/a+b//c+d", false, "", "/a+b/c+d"},
      {"/a//#b", kOrigin, "", "", "/a//#b", false, "", "/a/%23b"},
      {"/%2e%2e/12/x", kOrigin, "", "", "/../12/x", false, "", "/12/x"},
      {"/12/%2e", kOrigin, "", "", "/12/.", false, "", "/12"},
      {"/a//b?q=%20x&y=%zz", kOrigin, "", "", "/a//b", true, "q=%20x&y=%zz", "/a/b?q=%20x&y=%zz"},
      {"/a//b?", kOrigin, "", "", "/a//b", true, "", "/a/b?"},
      {"/a//b??x", kOrigin, "", "", "/a//b", true, "?x", "/a/b??x"},
      {"//evil.example/", kOrigin, "", "", "//evil.example/", false, "", "/evil.example/"},
      {"*", kAsterisk, "", "", "*", false, "", "/%2A"},
      {"http://example.com/a//b?x=1", kAbsolute, "http", "example.com", "/a//b", true, "x=1",
       "http://example.com/a/b?x=1"},
      {"http://example.com", kAbsolute, "http", "example.com", "", false, "", "http://example.com/"},
      {"http://example.com?x", kAbsolute, "http", "example.com", "", true, "x", "http://example.com/?x"},
      {"HTTP://Example.COM/a/./b", kAbsolute, "http", "Example.COM", "/a/./b", false, "",
       "http://Example.COM/a/b"},
      {"http://u:p@h.example/a//b", kAbsolute, "http", "u:p@h.example", "/a//b", false, "",
       "http://u:p@h.example/a/b"},
      {"CONNECT example.com:443", kAuthority, "", "example.com:443", "", false, "", "//example.com:443/"},
  };
  const Router r = realRows();
  for (const Case& c : cases) {
    SCOPED_TRACE("target " + c.target);
    httpserver::Request req;
    // The authority form belongs to CONNECT; Serve itself looks at the form and not at the method.
    req.method = c.form == kAuthority ? "CONNECT" : "GET";
    req.target = c.target;
    req.form = c.form;
    req.scheme = c.scheme;
    req.authority = c.authority;
    req.path = c.path;
    req.hasQuery = c.hasQuery;
    req.rawQuery = c.rawQuery;
    FakeWriter wr;
    serve(r, wr, req);
    EXPECT_EQ(wr.status, 301);
    const auto location = wr.header.Get("Location");
    ASSERT_TRUE(location);
    EXPECT_EQ(*location, c.want);
    EXPECT_EQ(wr.header.Fields().size(), 1u) << "the redirect sets Location only";
    EXPECT_EQ(wr.writes, 0) << "the redirect has no body";
    // The redirect returns before Find is called, so no variables are filled.
    EXPECT_TRUE(req.vars.empty());
  }
}

// Which row takes a decoded path, and what its variables hold.
TEST(Find, MatchesTheRealRowsInOrder) {
  struct Case {
    std::string path;
    int row;  // 0: none
    std::string id, slug;
  };
  // An id is matched as text, so leading zeros stay and twenty digits cannot overflow. The slug
  // takes any byte but '/', newline and NUL included, yet needs at least one, so "/12/" has no
  // row.
  const Case cases[] = {
      {"/", 1, "", ""},
      {"/12/some-title", 2, "12", "some-title"},
      {"/007/some-title", 2, "007", "some-title"},
      {"/0/x", 2, "0", "x"},
      {"/99999999999999999999/x", 2, "99999999999999999999", "x"},
      {"/12/\xC5\xBE" "ena", 2, "12", "\xC5\xBE" "ena"},
      {"/12/a b", 2, "12", "a b"},
      {"/12/a?b", 2, "12", "a?b"},
      {"/12/#%\n\xFF"s, 2, "12", "#%\n\xFF"s},
      {"/12/a\0b"s, 2, "12", "a\0b"s},
      {"/12/some-title/", 0, "", ""},
      {"/12/", 0, "", ""},
      {"/12", 0, "", ""},
      {"/12/a/b", 0, "", ""},
      {"/x1/a", 0, "", ""},
      {"/12a/b", 0, "", ""},
      {"/*", 0, "", ""},
      {"", 0, "", ""},
      {"//", 0, "", ""},
      {"/\xD9\xA1\xD9\xA2/x", 0, "", ""},  // Arabic-Indic digits are not digits here
      {"/\n", 0, "", ""},                   // '$' does not stop before a final newline
  };
  const Router r = realRows();
  // Starts with a leftover entry, so a Find that merely added to the vector would be noticed.
  Vars vars{{"stale", "value"}};
  // These two pointers stand for the rows in the cases below. They stay valid because `r` gets no
  // further rows.
  const Router::Page* home = r.Find("/", vars);
  const Router::Page* article = r.Find("/1/a", vars);
  ASSERT_NE(home, nullptr);
  ASSERT_NE(article, nullptr);
  ASSERT_NE(home, article);
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    // Filled again for each case, since a miss and the home row must both leave the vector empty.
    vars = {{"stale", "value"}};
    const Router::Page* got = r.Find(c.path, vars);
    switch (c.row) {
      case 0:
        EXPECT_EQ(got, nullptr);
        EXPECT_TRUE(vars.empty());
        break;
      case 1:
        EXPECT_EQ(got, home);
        EXPECT_TRUE(vars.empty());
        break;
      case 2:
        EXPECT_EQ(got, article);
        // Compares the order as well: variables come in the order of the template.
        EXPECT_EQ(vars, (Vars{{"id", c.id}, {"slug", c.slug}}));
        break;
    }
  }
}

TEST(Serve, RunsTheMatchingPageWithItsVariables) {
  struct Case {
    std::string method, path;
    bool hasQuery;
    std::string rawQuery;
    std::string want;
  };
  // POST, HEAD and the lower-case "get" reach the same pages as GET, and a query changes nothing,
  // since only the path is matched.
  const Case cases[] = {
      {"GET", "/", false, "", "<!DOCTYPE html>\n<html><body>home</body></html>\n"},
      {"GET", "/", true, "x=1", "<!DOCTYPE html>\n<html><body>home</body></html>\n"},
      {"POST", "/", false, "", "<!DOCTYPE html>\n<html><body>home</body></html>\n"},
      {"get", "/", false, "", "<!DOCTYPE html>\n<html><body>home</body></html>\n"},
      {"GET", "/007/some-title", false, "", "id=007 slug=some-title\n"},
      {"HEAD", "/12/\xC5\xBE" "ena", false, "", "id=12 slug=\xC5\xBE" "ena\n"},
      {"GET", "/1/a", true, "", "id=1 slug=a\n"},
  };
  const Router r = realRows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httpserver::Request req = originRequest(c.path);
    req.method = c.method;
    req.hasQuery = c.hasQuery;
    req.rawQuery = c.rawQuery;
    FakeWriter wr;
    serve(r, wr, req);
    EXPECT_EQ(wr.status, 200);
    EXPECT_EQ(wr.body, c.want);
    // Shows that a page ran without a redirect ahead of it.
    EXPECT_FALSE(wr.header.Get("Location"));
  }
}

TEST(Serve, AnswersUnmatchedCleanPathsNotFound) {
  const Router r = realRows();
  // All of these are already clean, so they pass the redirect and then match no row. A trailing
  // slash counts as part of the path: "/12/some-title/" is not taken as "/12/some-title".
  for (const std::string path : {"/12/some-title/", "/12/", "/12", "/12/a/b", "/x1/a", "/nope"}) {
    SCOPED_TRACE(path);
    httpserver::Request req = originRequest(path);
    FakeWriter wr;
    serve(r, wr, req);
    EXPECT_EQ(wr.status, 404);
    // Serve passes the text without a newline; the error response adds it.
    EXPECT_EQ(wr.body, "404 page not found\n");
    const auto type = wr.header.Get("Content-Type");
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, "text/plain; charset=utf-8");
    EXPECT_FALSE(wr.header.Get("Location"));
  }
}

TEST(Var, IsEmptyWhenAbsent) {
  httpserver::Request req;
  req.vars = {{"id", "12"}, {"slug", ""}};
  EXPECT_EQ(Var(req, "id"), "12");
  // An empty value and a missing name look the same to the caller. Names are compared with their
  // case, so "ID" does not find "id".
  EXPECT_EQ(Var(req, "slug"), "");
  EXPECT_EQ(Var(req, "other"), "");
  EXPECT_EQ(Var(req, "ID"), "");
}

TEST(Handle, RejectsBadTemplatesAndAddsNothing) {
  // The repeated name is refused because Var looks a value up by name and returns the first it
  // finds. The group in "(x" is caught when the pattern is compiled alone.
  const char* bad[] = {
      "/{id",            // unclosed
      "/id}",            // stray close
      "/{}",             // no name
      "/{:[0-9]+}",      // no name before the pattern
      "/{id:[0-9}",      // pattern RE2 rejects
      "/{a:(x}",         // unbalanced group
      "/{a}/{a}",        // one name twice
      "/{a:[0-9]{2}",    // the counted repetition swallows the closing brace
  };
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    Router r;
    const Error err = r.Handle(t, homeStub);
    EXPECT_TRUE(err);
    // The message has to name the template, so that one bad row can be found among many.
    EXPECT_NE(err.Text().find(t), std::string::npos) << err.Text();
    Vars vars;
    // The table was empty before the call, so a row left behind by a failed Handle could show up
    // as a match here.
    EXPECT_EQ(r.Find("/", vars), nullptr);
    EXPECT_EQ(r.Find("/a", vars), nullptr);
  }
  Router r;
  // The template is fine; the empty function is what gets refused, since calling it while serving
  // would throw.
  EXPECT_TRUE(r.Handle("/", Router::Page()));
}

// Templates beyond the two real rows: literal text is quoted, patterns may bring groups
// and counted repetition of their own, and matching is by bytes.
TEST(Handle, CompilesTemplatesBeyondTheRealRows) {
  struct Case {
    const char* tmpl;
    std::string path;
    bool match;
    Vars vars;
  };
  // In "/{a:(?P<n>x)(y)}-{b:.+}" the variable a is group 1 and its own groups are 2 and 3, so b
  // must be read from 4. "/xy" fails against "/{a:x|y}" because the alternation stays inside the
  // variable. In "/{f}.{ext}" the first variable takes as much as it can, "a.b", and leaves ".c".
  // The doubled backslash in "\\xFF" passes the escape on to RE2 instead of the C++ compiler.
  const Case cases[] = {
      {"/a.b+(c)", "/a.b+(c)", true, {}},
      {"/a.b+(c)", "/aXbb(c)", false, {}},
      {"/x?", "/x?", true, {}},
      {"/x?", "/", false, {}},
      {"/{y:[0-9]{4}}/{m:[0-9]{2}}", "/2024/03", true, {{"y", "2024"}, {"m", "03"}}},
      {"/{y:[0-9]{4}}/{m:[0-9]{2}}", "/202/03", false, {}},
      {"/{a:(x|y)+}/{b}", "/xyx/z", true, {{"a", "xyx"}, {"b", "z"}}},
      {"/{a:(?P<n>x)(y)}-{b:.+}", "/xy-q", true, {{"a", "xy"}, {"b", "q"}}},
      {"/{a:x|y}", "/y", true, {{"a", "y"}}},
      {"/{a:x|y}", "/xy", false, {}},
      {"/{c:..}", "/\xC5\xBE", true, {{"c", "\xC5\xBE"}}},  // two bytes, one UTF-8 letter
      {"/{c:.}", "/\xC5\xBE", false, {}},
      {"/{c:\\xFF}", "/\xFF", true, {{"c", "\xFF"}}},
      {"/p/{rest:.*}", "/p/", true, {{"rest", ""}}},
      {"/{f}.{ext}", "/a.b.c", true, {{"f", "a.b"}, {"ext", "c"}}},  // leftmost-greedy
      {"/u/{name}/", "/u/x/", true, {{"name", "x"}}},
      {"/u/{name}/", "/u/x", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl) + " against " + c.path);
    Router r;
    const Error err = r.Handle(c.tmpl, homeStub);
    ASSERT_FALSE(err) << err.Text();
    Vars vars;
    EXPECT_EQ(r.Find(c.path, vars) != nullptr, c.match);
    // Also holds for the cases without a match, whose expected list is empty, as Find leaves it.
    EXPECT_EQ(vars, c.vars);
  }
}

TEST(Router, FirstMatchingRowWins) {
  Router r;
  // "/{any}" takes "/fixed" as well, so the more exact row added after it is never reached. Rows
  // are tried in the order of the Handle calls, not by how specific they are.
  ASSERT_FALSE(r.Handle("/{any}", homeStub));
  ASSERT_FALSE(r.Handle("/fixed", articleStub));
  httpserver::Request req = originRequest("/fixed");
  FakeWriter wr;
  serve(r, wr, req);
  EXPECT_EQ(wr.body, "<!DOCTYPE html>\n<html><body>home</body></html>\n");
  EXPECT_EQ(req.vars, (Vars{{"any", "fixed"}}));

  // The compiled expressions and pages move with the table, so the new router answers without
  // being built again.
  Router moved = std::move(r);
  FakeWriter again;
  httpserver::Request req2 = originRequest("/other");
  serve(moved, again, req2);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(req2.vars, (Vars{{"any", "other"}}));
}

// The router as the server's handler, on a real connection: the answers of the request
// vectors with the two real rows and stub pages.
class RoutedServerTest : public httpserver::ServerTest {
 protected:
  void SetUp() override {
    // Filled before Start, because from then on the server's I/O thread reads the table without a
    // lock.
    router_ = realRows();
    httpserver::Options options;
    options.ioThreads = 1;
    options.readTimeout = options.writeTimeout = std::chrono::seconds{15};
    // The request is passed on as non-const, since Serve stores the variables in it before it runs
    // the page.
    Start([this](httpserver::ResponseWriter& wr, httpserver::Request& req) { return router_.Serve(wr, req); },
          options);
  }

  Router router_;
};

TEST_F(RoutedServerTest, AnswersTheRouterVectors) {
  const httpserver::HttpVectors& file = httpserver::HttpVectors::Shared();
  // Sends the requests through the port of the running server, so parsing and decoding take part,
  // unlike in the tests with the fake writer.
  httpserver::RunHttpVectors(server_->Port(), file, file.Cases("router", "router"));
}

}  // namespace
}  // namespace web::router
