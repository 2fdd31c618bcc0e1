/*
 * Checks the in-process server run from end to end: raw request bytes go in, and the assertions
 * look at the raw response bytes. The echo handler puts the decoded path in the body, which shows
 * which request an answer belongs to.
 */
#include "platform/httpserver/inprocess.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace web::httpserver {
namespace {

using namespace std::chrono_literals;

Task<> echo(ResponseWriter& wr, Request& req) {
  wr.Headers().Set("Content-Type", "text/plain");
  wr.Write("path=" + req.path);
  co_return;
}

// Default windows are zero, which ServeInProcess refuses, so tests that expect an answer need
// these.
Options quick() {
  Options o;
  o.readTimeout = 2s;
  o.writeTimeout = 2s;
  return o;
}

std::size_t occurrences(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  // Resumes one byte after each match, so overlapping matches count too: "aa" occurs twice in
  // "aaa".
  for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(ServeInProcess, AnswersPipelinedRequestsArrivingInParts) {
  // The second request is cut inside its request line and inside its head.
  const std::array<std::string_view, 4> pieces{"GET /a%20b HTTP/1.1\r\nHost: x\r\n\r\nGET /c",
                                               "d HTTP/1.1\r\nHo", "st: x\r\n", "\r\n"};
  auto [out, err] = ServeInProcess(pieces, echo, quick());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(occurrences(out, "HTTP/1.1 200 OK\r\n"), 2u) << out;
  // The %20 arrives decoded as a space, and "/c" and "d" from two pieces join into "/cd".
  const std::size_t first = out.find("path=/a b");
  const std::size_t second = out.find("path=/cd");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  // Pipelined answers have to come in the order of their requests.
  EXPECT_LT(first, second);
}

TEST(ServeInProcess, EndsWithTheEarlyAnswerOfABrokenHeadOrACutRequest) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"bad request line, later bytes unread", "GET\r\n\r\nGET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"sending side ended inside the head", "GET / HTTP/1.1\r\nHost:", "HTTP/1.1 400 "},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<std::string_view, 1> pieces{c.input};
    auto [out, err] = ServeInProcess(pieces, echo, quick());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(out.starts_with(c.want)) << out;
    // A single status line shows that the valid request after the broken one got no answer.
    EXPECT_EQ(occurrences(out, "HTTP/1.1 "), 1u) << out;
  }
}

TEST(ServeInProcess, RefusesWindowsThatAreNotPositiveAsListenDoes) {
  const std::array<std::string_view, 1> pieces{"GET / HTTP/1.1\r\n\r\n"};
  // Default options leave both windows at zero, so the call fails before any byte is sent.
  auto [out, err] = ServeInProcess(pieces, echo, Options{});
  EXPECT_EQ(err.Text(), "read and write windows must be positive");
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace web::httpserver
