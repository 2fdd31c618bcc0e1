#include "platform/httpserver/httpserver.hpp"

#include "platform/httpserver/internal/faults.hpp"
#include "platform/httpserver/testing/client.hpp"
#include "platform/httpserver/testing/server_fixture.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace web::httpserver {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

const std::regex& DateRe() {
  static const std::regex re(
      "^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT$");
  return re;
}

// Stub pages behind a minimal router: clean-path redirect, "/" and "/{id}/{slug}", else 404.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string q = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string> stack;
  std::size_t i = 1;
  while (i <= q.size()) {
    std::size_t j = q.find('/', i);
    if (j == std::string::npos) j = q.size();
    const std::string el = q.substr(i, j - i);
    if (el == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!el.empty() && el != ".") {
      stack.push_back(el);
    }
    i = j + 1;
  }
  std::string r;
  for (const std::string& el : stack) r += "/" + el;
  if (r.empty()) r = "/";
  if (q.back() == '/' && r != "/") r += "/";
  return r;
}

Task<> StubPages(ResponseWriter& wr, Request& req) {
  const std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    std::string prefix;
    if (req.form == TargetForm::kAuthority) prefix = "//" + req.authority;
    if (req.form == TargetForm::kAbsolute) prefix = req.scheme + "://" + req.authority;
    wr.Headers().Set("Location", prefix + clean + (req.hasQuery ? "?" + req.rawQuery : ""));
    wr.WriteHeader(301);
    co_return;
  }
  if (req.path == "/") {
    wr.Write("<!DOCTYPE html>\n<html><body>home</body></html>\n");
    co_return;
  }
  const std::size_t slash = req.path.find('/', 1);
  const std::string id = req.path.substr(1, slash == std::string::npos ? 0 : slash - 1);
  const bool digits = !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
  if (digits && slash + 1 < req.path.size() && req.path.find('/', slash + 1) == std::string::npos) {
    wr.Write("id=" + id + " slug=" + req.path.substr(slash + 1) + "\n");
    co_return;
  }
  WriteError(wr, 404, "404 page not found");
}

class StubServerTest : public ServerTest {
 protected:
  void SetUp() override {
    Options o;
    o.readTimeout = o.writeTimeout = 15s;  // the program's windows
    Start(StubPages, o);
  }
};

// What one response must show. Fields in `has` must be present with that value,
// fields in `lacks` absent; a body of "*" is not checked.
struct Want {
  int status;
  std::string body = "*";
  std::vector<std::pair<std::string, std::string>> has = {};
  std::vector<std::string> lacks = {};
  std::string version = "HTTP/1.1";
  bool head = false;
};

void Check(const std::optional<Response>& r, const Want& w) {
  ASSERT_TRUE(r.has_value()) << "no response";
  EXPECT_EQ(r->version, w.version);
  EXPECT_EQ(r->status, w.status);
  if (w.body != "*") {
    EXPECT_EQ(r->body, w.body);
  }
  for (const auto& [name, value] : w.has) {
    const std::string* got = r->Get(name);
    if (got == nullptr) {
      ADD_FAILURE() << "missing " << name;
    } else {
      EXPECT_EQ(*got, value) << name;
    }
  }
  for (const std::string& name : w.lacks) EXPECT_EQ(r->Get(name), nullptr) << "unexpected " << name;
  const std::string* date = r->Get("Date");
  ASSERT_NE(date, nullptr);
  EXPECT_TRUE(std::regex_match(*date, DateRe())) << *date;
}

const Want k404{404, "404 page not found\n",
                {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"},
                 {"Content-Length", "19"}}, {"Connection"}};
Want With(Want w, std::vector<std::pair<std::string, std::string>> has, std::vector<std::string> lacks = {}) {
  for (auto& f : has) {
    std::erase_if(w.lacks, [&f](const std::string& n) { return EqualsIgnoringCase(n, f.first); });
    w.has.push_back(std::move(f));
  }
  for (auto& n : lacks) w.lacks.push_back(std::move(n));
  return w;
}
Want Head(Want w) {
  w.head = true;
  w.body = "*";
  return w;
}
Want Http10(Want w) {
  w.version = "HTTP/1.0";
  return w;
}
const Want kHome{200, "<!DOCTYPE html>\n<html><body>home</body></html>\n",
                 {{"Content-Length", "47"}, {"Content-Type", "text/html; charset=utf-8"}}, {"Connection"}};
Want Article(std::string text) {
  return Want{200, std::move(text), {{"Content-Type", "text/plain; charset=utf-8"}}, {"Connection"}};
}
Want Early(int status, std::string body, std::string length) {
  return Want{status, std::move(body),
              {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}, {"Content-Length", length}}};
}
const Want k400 = Early(400, "400 Bad Request", "15");

enum class After { kOpen, kClosed };

struct Vector {
  const char* name;
  std::string bytes;
  std::vector<Want> wants;
  After after;
};

// Sends each vector on a fresh connection and checks the answers and what follows.
void RunVectors(std::uint16_t port, const std::vector<Vector>& vectors) {
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    Client c(port);
    ASSERT_TRUE(c.Connected());
    c.Send(v.bytes);
    for (const Want& w : v.wants) Check(c.Read(w.head), w);
    if (v.after == After::kOpen) {
      c.Send("GET /1/a HTTP/1.1\r\nHost: t\r\n\r\n");
      Check(c.Read(), Article("id=1 slug=a\n"));
    } else {
      EXPECT_TRUE(c.Closed());
      EXPECT_EQ(c.Pending(), "");
    }
  }
}

TEST_F(StubServerTest, AnswersHeadsAndEarlyErrors) {
  RunVectors(Port(), {
      {"the home page is served (R1)", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", {kHome}, After::kOpen},
      {"a doubled slash on the root redirects to / (R3)", "GET // HTTP/1.1\r\nHost: t\r\n\r\n",
       {Want{301, "", {{"Location", "/"}, {"Content-Length", "0"}}, {"Content-Type"}}}, After::kOpen},
      {"HEAD of the home page sends its head without the body (R16)",
       "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n", {Head(kHome)}, After::kOpen},
      {"HEAD of a redirect sends neither Content-Length nor body (R37)", "HEAD // HTTP/1.1\r\nHost: t\r\n\r\n",
       {Want{301, "*", {{"Location", "/"}}, {"Content-Length"}, "HTTP/1.1", true}}, After::kOpen},
      {"HEAD of a missing page sends the 404 head without the body (R38)",
       "HEAD /nope HTTP/1.1\r\nHost: t\r\n\r\n", {Head(k404)}, After::kOpen},
      {"a lower-case get is not HEAD and gets the body (R40)",
       "get / HTTP/1.1\r\nHost: t\r\n\r\n", {kHome}, After::kOpen},
      {"a bad escape in the target is refused (H1)", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", {k400}, After::kClosed},
      {"HTTP/1.1 without Host is refused (H3)", "GET / HTTP/1.1\r\n\r\n",
       {Early(400, "400 Bad Request: missing required Host header", "45")}, After::kClosed},
      {"HTTP/1.0 without Host is served, then closed (H4)", "GET / HTTP/1.0\r\n\r\n", {Http10(kHome)}, After::kClosed},
      {"a malformed Host is refused (H7)", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       {Early(400, "400 Bad Request: malformed Host header", "38")}, After::kClosed},
      {"HTTP/2.0 is refused as an unsupported version (H8)", "GET / HTTP/2.0\r\nHost: t\r\n\r\n",
       {Early(505, "505 HTTP Version Not Supported: unsupported protocol version", "60")}, After::kClosed},
      {"the HTTP/2 preface is refused as an unsupported version (H10)", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       {Early(505, "505 HTTP Version Not Supported: unsupported protocol version", "60")}, After::kClosed},
      {"HTTP/1.2 is answered as HTTP/1.1 (H11)", "GET / HTTP/1.2\r\nHost: t\r\n\r\n", {kHome}, After::kOpen},
      {"a request line without a version is refused (H13)", "GET /\r\n\r\n", {k400}, After::kClosed},
      {"a space before the colon is refused (H22)", "GET / HTTP/1.1\r\nHost: t\r\nFoo : bar\r\n\r\n",
       {Early(400, "400 Bad Request: invalid header name", "36")}, After::kClosed},
      {"a folded field value is accepted (H25)",
       "GET / HTTP/1.1\r\nHost: t\r\nFoo: a\r\n b\r\n\r\n", {kHome}, After::kOpen},
      {"bare LF line ends in the head are accepted (H26)", "GET / HTTP/1.1\nHost: t\n\n", {kHome}, After::kOpen},
      {"empty lines before the request are skipped (H27)",
       "\r\n\r\nGET /nope HTTP/1.1\r\nHost: t\r\n\r\n", {k404}, After::kOpen},
      {"an unknown transfer coding is not implemented (H28)",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
       {Early(501, "Unsupported transfer encoding", "29")}, After::kClosed},
      {"two Content-Length fields that differ are refused (H33)",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", {k400},
       After::kClosed},
      {"two equal Content-Length fields are accepted (H35)",
       "POST /nope HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", {k404},
       After::kOpen},
      {"an unknown expectation fails without running the handler (H40)",
       "GET / HTTP/1.1\r\nHost: t\r\nExpect: foo\r\n\r\n",
       {Want{417, "", {{"Connection", "close"}, {"Content-Length", "0"}}, {"Content-Type"}}}, After::kClosed},
      {"an unknown expectation fails in HTTP/1.0 too (H40)", "GET / HTTP/1.0\r\nExpect: foo\r\n\r\n",
       {Http10(Want{417, "", {{"Connection", "close"}, {"Content-Length", "0"}}})}, After::kClosed},
      {"OPTIONS * is answered by the server without the handler (H41)", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n",
       {Want{200, "", {{"Content-Length", "0"}}, {"Content-Type", "Connection"}}}, After::kOpen},
      {"OPTIONS * without Host is refused (H42)", "OPTIONS * HTTP/1.1\r\n\r\n",
       {Early(400, "400 Bad Request: missing required Host header", "45")}, After::kClosed},
      {"CONNECT needs no Host and redirects to its authority (R42)",
       "CONNECT example.com:443 HTTP/1.1\r\n\r\n", {Want{301, "", {{"Location", "//example.com:443/"}}}},
       After::kOpen},
  });
}

TEST_F(StubServerTest, SettlesBodiesAndKeepsConnectionsAsAsked) {
  const Want k404Close = With(k404, {{"Connection", "close"}});
  const std::string get1a = "GET /1/a HTTP/1.1\r\nHost: t\r\n\r\n";
  RunVectors(Port(), {
      {"an unread body of a given length is discarded and the next request answered (P1)",
       "POST /nope HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" + std::string("GET /1/y HTTP/1.1\r\nHost: t\r\n\r\n"),
       {k404, Article("id=1 slug=y\n")}, After::kOpen},
      {"a long body that is not sent is not waited for, and the connection closes (P2)",
       "POST /nope HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n", {k404Close}, After::kClosed},
      {"a body just under the discard limit is discarded and the connection kept (P3)",
       "POST /nope HTTP/1.1\r\nHost: t\r\nContent-Length: 262143\r\n\r\n" + std::string(262143, 'b') + get1a,
       {k404, Article("id=1 slug=a\n")}, After::kOpen},
      {"a body at the discard limit closes the connection (P4)",
       "POST /nope HTTP/1.1\r\nHost: t\r\nContent-Length: 262144\r\n\r\n" + std::string(262144, 'b') + get1a,
       {k404Close}, After::kClosed},
      {"an unread chunked body is discarded and the next request answered (P5)",
       "POST /nope HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
                 std::string("GET /1/z HTTP/1.1\r\nHost: t\r\n\r\n"),
       {k404, Article("id=1 slug=z\n")}, After::kOpen},
      {"chunk extensions and trailer fields are skipped (P6)",
       "POST /nope HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
       {k404}, After::kOpen},
      {"a chunk size that is not hexadecimal closes the connection (P7)",
       "POST /nope HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       {k404Close}, After::kClosed},
      {"a bare LF after a chunk size closes the connection (P8)",
       "POST /nope HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n",
       {k404Close}, After::kClosed},
      {"a chunk over the discard limit closes the connection (P9)",
       "POST /nope HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n493e0\r\n" +
                 std::string(300000, 'c') + "\r\n0\r\n\r\n" + get1a,
       {k404Close}, After::kClosed},
      {"chunked framing wins over Content-Length, and the connection closes (P10)",
       "POST /nope HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + get1a,
       {k404Close}, After::kClosed},
      {"a chunked body in HTTP/1.0 closes the connection (P11)",
       "POST /nope HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {Http10(k404Close)}, After::kClosed},
      {"a continue expectation whose body is not sent is answered at once and closed (P12)",
       "POST /nope HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", {k404Close},
       After::kClosed},
      {"a continue expectation with its body sent closes the connection (P13)",
       "POST /nope HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", {k404Close},
       After::kClosed},
      {"a continue expectation with an empty body keeps the connection (P14)",
       "POST /nope HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\nGET /x HTTP/1.1\r\nHost: t\r\n\r\n",
       {k404, k404}, After::kOpen},
      {"a continue expectation in HTTP/1.0 with keep-alive keeps the connection (P15)",
       "POST /nope HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello" +
                  std::string("GET /1/a HTTP/1.0\r\n\r\n"),
       {Http10(With(k404, {{"Connection", "keep-alive"}})), Http10(Article("id=1 slug=a\n"))}, After::kClosed},
      {"Connection: close closes (P16)",
       "GET /nope HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", {k404Close}, After::kClosed},
      {"a close token among others closes, in any case (P17)",
       "GET /nope HTTP/1.1\r\nHost: t\r\nConnection: foo, Close\r\n\r\n", {k404Close}, After::kClosed},
      {"keep-alive is the default in HTTP/1.1 and is not echoed (P18)",
       "GET /nope HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\n\r\n", {k404}, After::kOpen},
      {"HTTP/1.0 closes by default (P19)", "GET /nope HTTP/1.0\r\n\r\n", {Http10(k404)}, After::kClosed},
      {"keep-alive in HTTP/1.0 is echoed and keeps the connection (P20)",
       "GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n",
       {Http10(With(k404, {{"Connection", "keep-alive"}})), Http10(kHome)}, After::kClosed},
      {"Keep-Alive in HTTP/1.0 in any case keeps a redirect's connection (P21)",
       "GET // HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\nGET /1/a HTTP/1.0\r\n\r\n",
       {Http10(Want{301, "", {{"Location", "/"}, {"Content-Length", "0"}, {"Connection", "keep-alive"}}}),
        Http10(Article("id=1 slug=a\n"))},
       After::kClosed},
      {"close wins over keep-alive in HTTP/1.0 (P22)",
       "GET /nope HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n" + get1a, {Http10(k404)},
       After::kClosed},
      {"pipelined requests are answered in order until one asks to close (P23)",
       "GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET // HTTP/1.1\r\nHost: t\r\n\r\n"
              "GET /1/x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n",
       {k404, Want{301, "", {{"Location", "/"}}}, With(Article("id=1 slug=x\n"), {{"Connection", "close"}})},
       After::kClosed},
      {"the body of OPTIONS * is discarded and the connection kept (P24)",
       "OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", {Want{200, "", {{"Content-Length", "0"}}}},
       After::kOpen},
  });
}

TEST_F(StubServerTest, LimitsTheHeadToItsSize) {
  auto headOf = [](std::size_t size) {
    const std::string start = "GET /nope HTTP/1.1\r\nHost: t\r\nX: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  const Want k431 = Early(431, "431 Request Header Fields Too Large", "35");
  RunVectors(Port(), {
      {"a head of exactly the size limit is accepted (H36)", headOf(1'052'672), {k404}, After::kOpen},
      {"a head one byte over the size limit is refused (H37)", headOf(1'052'673), {k431}, After::kClosed},
      {"empty lines before the request count towards the limit", "\r\n" + headOf(1'052'671), {k431}, After::kClosed},
  });
  // A head too large is answered as soon as the limit is passed, before it could end (H38).
  Client c(Port());
  c.Send("GET /" + std::string(1'100'000, 'a'));
  Check(c.Read(), k431);
  EXPECT_TRUE(c.Closed());
}

TEST_F(StubServerTest, KeptConnectionReadsHeadsThatTrickleInOrOutgrowItsIdleBlock) {
  Client c(Port());
  c.Send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n");
  Check(c.Read(), k404);
  // Idle now: the next head comes in pieces, and is longer than an idle connection keeps room for.
  const std::string head = "GET /1/a HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(3000, 'x') + "\r\n\r\n";
  c.Send(head.substr(0, 5));
  std::this_thread::sleep_for(50ms);
  c.Send(head.substr(5, 400));
  std::this_thread::sleep_for(50ms);
  c.Send(head.substr(405));
  Check(c.Read(), Article("id=1 slug=a\n"));
  // Two long heads in one go: the second waits in the buffer while the first is answered.
  const std::string two = head + "GET /1/b HTTP/1.1\r\nHost: t\r\n\r\n";
  c.Send(two);
  Check(c.Read(), Article("id=1 slug=a\n"));
  Check(c.Read(), Article("id=1 slug=b\n"));
}

TEST_F(StubServerTest, HalfClosingClients) {
  {  // A head cut off by the half-close is refused (H39).
    Client c(Port());
    c.Send("GET / HTTP/1.1\r\nHost: t\r\n");
    c.ShutdownWrite();
    Check(c.Read(), k400);
    EXPECT_TRUE(c.Closed());
  }
  {  // A complete request before the half-close still gets its whole answer (P25).
    Client c(Port());
    c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    c.ShutdownWrite();
    Check(c.Read(), kHome);
    EXPECT_TRUE(c.Closed());
  }
  {  // Only empty lines before the end: closed without an answer.
    Client c(Port());
    c.Send("\r\n\r\n");
    c.ShutdownWrite();
    EXPECT_TRUE(c.Closed());
    EXPECT_EQ(c.Pending(), "");
  }
}

TEST_F(StubServerTest, AcceptWaitsOutDescriptorExhaustion) {
  {  // One round trip first: sanitizer runtimes need descriptors the first time they check a path.
    Client warm(Port());
    warm.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    Check(warm.Read(), kHome);
  }
  // UndefinedBehaviorSanitizer checks the dynamic type of an error category the first time it
  // meets it, with a pipe of its own; without a descriptor left, that check reports a false
  // "invalid vptr". Every category an accept can fail with is met here first.
  for (const boost::system::error_category* category :
       {&boost::system::system_category(), &boost::system::generic_category(),
        &boost::asio::error::get_misc_category(), &boost::asio::error::get_netdb_category(),
        &boost::asio::error::get_addrinfo_category()}) {
    EXPECT_TRUE(boost::system::error_code(EMFILE, *category).failed());
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int open = 0;
  for (int fd = 0; fd < 4096; ++fd) open += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open + 6);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Client and server share the descriptor table: the clients' sockets take every descriptor
  // left before any of them connects, so none is left for the server's accepts, which fail
  // with "too many open files".
  std::vector<std::unique_ptr<Client>> clients;
  while (clients.size() < 20) {
    auto c = std::make_unique<Client>();
    if (!c->HasSocket()) break;
    clients.push_back(std::move(c));
  }
  ASSERT_GE(clients.size(), 2u);
  for (auto& c : clients) ASSERT_TRUE(c->Connect(Port()));
  for (auto& c : clients) c->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_FALSE(clients.back()->Read(false, 300ms).has_value());  // not accepted yet
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (auto& c : clients) Check(c->Read(false, 3000ms), kHome);  // the loop kept retrying
  Client late(Port());
  late.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  Check(late.Read(), kHome);
}

TEST_F(StubServerTest, SecondListenerOnThePortFails) {
  Options o;
  o.port = Port();
  o.readTimeout = o.writeTimeout = 1s;
  auto [server, err] = Server::Listen(o, StubPages);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Text(), "Address already in use");
}

// A window that is not positive would end every wait at once: refused before anything is bound.
TEST(ServerOptions, WindowsThatAreNotPositiveAreRefused) {
  const std::pair<Ms, Ms> cases[] = {{0ms, 1s}, {1s, 0ms}, {-1ms, 1s}, {1s, -1ms}, {}};
  for (const auto& [read, write] : cases) {
    SCOPED_TRACE(testing::Message() << "read " << read.count() << " ms, write " << write.count() << " ms");
    Options o;
    o.readTimeout = read;
    o.writeTimeout = write;
    auto [server, err] = Server::Listen(o, StubPages);
    EXPECT_FALSE(server);
    EXPECT_EQ(err.Text(), "read and write windows must be positive");
  }
}

TEST(RaiseOpenFileLimit, SetsTheSoftLimitToTheHardOne) {
  RaiseOpenFileLimit();
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
}

// Probe handlers: each does what one vector says.
bool WriteIn100s(ResponseWriter& wr, std::string_view data) {
  bool ok = true;
  while (!data.empty()) {
    ok = wr.Write(data.substr(0, 100)) && ok;
    data.remove_prefix(std::min<std::size_t>(100, data.size()));
  }
  return ok;
}

Task<> Write2048(ResponseWriter& wr, Request&) {
  WriteIn100s(wr, std::string(2048, 'a'));
  co_return;
}
Task<> Write2049(ResponseWriter& wr, Request&) {
  WriteIn100s(wr, std::string(2049, 'a'));
  co_return;
}
Task<> PartialPage(ResponseWriter& wr, Request& req) {
  wr.Write("<!DOCTYPE html>\n");
  WriteIn100s(wr, std::string(req.rawQuery == "long" ? 3000 : 10, 'x'));
  WriteError(wr, 500, "template: boom");
  co_return;
}
Task<> ErrorOnly(ResponseWriter& wr, Request&) {
  WriteError(wr, 500, "boom");
  co_return;
}
Task<> ErrorAfterLength(ResponseWriter& wr, Request&) {
  wr.Headers().Set("Content-Length", "99");
  WriteError(wr, 500, "boom");
  co_return;
}
Task<> Nothing(ResponseWriter&, Request&) { co_return; }
Task<> StatusTwice(ResponseWriter& wr, Request&) {
  wr.WriteHeader(404);
  wr.WriteHeader(500);
  wr.Write("x");
  co_return;
}
Task<> OwnType(ResponseWriter& wr, Request&) {
  wr.Headers().Set("Content-Type", "text/html");
  wr.Write(std::string_view("hello\0", 6));
  co_return;
}
Task<> OddStatus(ResponseWriter& wr, Request&) {
  wr.WriteHeader(599);
  co_return;
}
Task<> NoContent(ResponseWriter& wr, Request&) {
  wr.WriteHeader(204);
  EXPECT_FALSE(wr.Write("x"));
  co_return;
}
Task<> OwnLength(ResponseWriter& wr, Request&) {
  wr.Headers().Set("Content-Length", "5");
  wr.Write("hello");
  co_return;
}
Task<> LengthTooShort(ResponseWriter& wr, Request&) {
  wr.Headers().Set("Content-Length", "3");
  wr.Write("hello");
  co_return;
}
Task<> HeaderAfterCommit(ResponseWriter& wr, Request&) {
  wr.Headers().Set("X-A", "1");
  wr.Write("x");
  EXPECT_TRUE(wr.Committed());
  wr.Headers().Set("X-B", "2");
  co_return;
}
Task<> InjectedValue(ResponseWriter& wr, Request&) {
  wr.Headers().Set("X-A", "a\r\nSet-Cookie: x=1");
  wr.Headers().Set("Bad Name", "1");
  co_return;
}
Task<> Throws(ResponseWriter&, Request&) {
  throw std::runtime_error("boom");
  co_return;
}

Task<> Sleep(Ms d, boost::system::error_code* out = nullptr) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (out != nullptr) *out = ec;
}

class ProbeServerTest : public ServerTest {
 protected:
  using Probe = Task<> (*)(ResponseWriter&, Request&);
  void SetUp() override {
    Options o;
    o.readTimeout = o.writeTimeout = window_;
    Start([this](ResponseWriter& wr, Request& req) { return probe_.load()(wr, req); }, o);
  }
  static constexpr Ms window_ = 400ms;
  std::atomic<Probe> probe_{Nothing};
};

TEST_F(ProbeServerTest, WriterFramesAndTypesTheBody) {
  struct Case {
    const char* name;
    Probe probe;
    std::string request;
    Want want;
    After after;
  };
  const std::string get = "GET /p HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string text = "text/plain; charset=utf-8";
  const Case cases[] = {
      {"a body that fits the held-back buffer gets a Content-Length (W1)",
       Write2048, get, {200, std::string(2048, 'a'), {{"Content-Length", "2048"}, {"Content-Type", text}}, {"Transfer-Encoding"}}, After::kOpen},
      {"a body longer than the held-back buffer is sent chunked (W2)",
       Write2049, get, {200, std::string(2049, 'a'), {{"Transfer-Encoding", "chunked"}, {"Content-Type", text}}, {"Content-Length"}}, After::kOpen},
      {"HEAD of a long body sends neither length nor coding (W3)", Write2049, "HEAD /p HTTP/1.1\r\nHost: t\r\n\r\n",
       {200, "*", {{"Content-Type", text}}, {"Content-Length", "Transfer-Encoding"}, "HTTP/1.1", true}, After::kOpen},
      {"a long body in HTTP/1.0 is sent as it is, then closed (W4)",
       Write2049, "GET /p HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {200, std::string(2049, 'a'), {{"Content-Type", text}}, {"Content-Length", "Transfer-Encoding", "Connection"}, "HTTP/1.0"},
       After::kClosed},
      {"an error after a short page appends its text to the page (W5)", PartialPage, get,
       {200, "<!DOCTYPE html>\nxxxxxxxxxxtemplate: boom\n", {{"Content-Length", "41"}, {"Content-Type", "text/html; charset=utf-8"}},
        {"X-Content-Type-Options"}}, After::kOpen},
      {"an error after the head went out appends its text to the chunked body (W6)",
       PartialPage, "GET /p?long HTTP/1.1\r\nHost: t\r\n\r\n",
       {200, "<!DOCTYPE html>\n" + std::string(3000, 'x') + "template: boom\n",
        {{"Transfer-Encoding", "chunked"}, {"Content-Type", "text/html; charset=utf-8"}}, {"X-Content-Type-Options"}},
       After::kOpen},
      {"an error before any write is a plain-text 500 (W7)", ErrorOnly, get,
       {500, "boom\n", {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}, {"Content-Length", "5"}}}, After::kOpen},
      {"an error replaces a length the handler set (W8)",
       ErrorAfterLength, get, {500, "boom\n", {{"Content-Length", "5"}}}, After::kOpen},
      {"a handler that writes nothing sends an empty 200 (W9)",
       Nothing, get, {200, "", {{"Content-Length", "0"}}, {"Content-Type"}}, After::kOpen},
      {"HEAD of an empty answer sends neither length nor type (W10)", Nothing, "HEAD /p HTTP/1.1\r\nHost: t\r\n\r\n",
       {200, "*", {}, {"Content-Length", "Content-Type"}, "HTTP/1.1", true}, After::kOpen},
      {"a second status is ignored (W11)", StatusTwice, get, {404, "x", {{"Content-Length", "1"}}}, After::kOpen},
      {"a Content-Type the handler set is not sniffed over (W44)",
       OwnType, get, {200, std::string("hello\0", 6), {{"Content-Type", "text/html"}}}, After::kOpen},
      {"unregistered status", OddStatus, get, {599, "", {{"Content-Length", "0"}}}, After::kOpen},
      {"no-content status", NoContent, get, {204, "", {}, {"Content-Length", "Transfer-Encoding"}}, After::kOpen},
      {"own length", OwnLength, get, {200, "hello", {{"Content-Length", "5"}}}, After::kOpen},
      {"own length too short", LengthTooShort, get, {200, "hel", {{"Content-Length", "3"}}}, After::kClosed},
      {"header map copied at commit", HeaderAfterCommit, get, {200, "x", {{"X-A", "1"}}, {"X-B"}}, After::kOpen},
      {"values cannot end a field", InjectedValue, get,
       {200, "", {{"X-A", "a  Set-Cookie: x=1"}}, {"Set-Cookie", "Bad Name"}}, After::kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe_ = c.probe;
    Client cl(Port());
    cl.Send(c.request);
    Check(cl.Read(c.want.head), c.want);
    if (c.after == After::kOpen) {
      cl.Send(get);
      ASSERT_TRUE(cl.Read().has_value());
    } else {
      EXPECT_TRUE(cl.Closed());
    }
  }
  // The 599 status line carries the generic phrase.
  probe_ = OddStatus;
  Client cl(Port());
  cl.Send(get);
  const auto r = cl.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason, "status code 599");
}

TEST_F(ProbeServerTest, ThrowingHandlerEndsOnlyItsConnection) {
  Client other(Port());
  probe_ = Throws;
  Client c(Port());
  c.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(c.Pending(), "");
  probe_ = Nothing;
  other.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
  Check(other.Read(), Want{200, ""});
}

// Time-outs, with windows of 400 ms; times are measured from the client's connect.
Ms Since(Clock::time_point t) { return std::chrono::duration_cast<Ms>(Clock::now() - t); }

TEST_F(ProbeServerTest, ReadWindowClosesSilently) {
  struct Case {
    const char* name;
    std::vector<std::pair<Ms, std::string>> sends;  // delay before each send
  };
  const Case cases[] = {
      {"a connection that sends nothing is closed when the window ends (T1)", {}},
      {"a head that never ends is closed unanswered when the window ends (T2)",
       {{0ms, "GET / HTTP/1.1\r\nHost: t\r\n"}}},
      {"a head whose rest comes after the window is closed unanswered (T3)",
       {{250ms, "GET /nope HTTP/1.1\r\nHo"}, {250ms, "st: t\r\n\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    Client cl(Port());
    for (const auto& [delay, bytes] : c.sends) {
      std::this_thread::sleep_for(delay);
      cl.Send(bytes);
    }
    EXPECT_TRUE(cl.Closed());
    EXPECT_EQ(cl.Pending(), "");
    EXPECT_GE(Since(start), window_ - 50ms);
    EXPECT_LE(Since(start), window_ + 300ms);
  }
}

TEST_F(ProbeServerTest, IdleWaitAndTheNextRequestsOwnWindow) {
  Client c(Port());
  c.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
  Check(c.Read(), Want{200, ""});
  // The first byte comes inside the idle wait, the rest after it; the request's own
  // window starts at its first byte (T5).
  std::this_thread::sleep_for(250ms);
  c.Send("GET /");
  std::this_thread::sleep_for(250ms);
  c.Send("p HTTP/1.1\r\nHost: t\r\n\r\n");
  Check(c.Read(), Want{200, ""});
  // Then idle: closed when the idle wait after the answer ends (T4).
  const auto answered = Clock::now();
  EXPECT_TRUE(c.Closed());
  EXPECT_GE(Since(answered), window_ - 50ms);
  EXPECT_LE(Since(answered), window_ + 300ms);
}

struct ProbeLog {
  std::atomic<bool> returned{false};
  std::atomic<bool> aborted{false};
  std::atomic<bool> writeFailed{false};
  std::atomic<long> returnedAtMs{0};
};
ProbeLog probeLog;
Clock::time_point probeStart;

// Sets `returned` whichever way the handler leaves.
struct ReturnMark {
  ~ReturnMark() {
    probeLog.returnedAtMs = Since(probeStart).count();
    probeLog.returned = true;
  }
};

Task<> SlowThenLate(ResponseWriter& wr, Request&) {
  ReturnMark mark;
  boost::system::error_code ec;
  co_await Sleep(2000ms, &ec);
  probeLog.aborted = ec == asio::error::operation_aborted;
  probeLog.writeFailed = !wr.Write("late\n");
}
Task<> SlowButInTime(ResponseWriter& wr, Request&) {
  co_await Sleep(200ms);
  wr.Write("ok\n");
}
Task<> PartThenStall(ResponseWriter& wr, Request&) {
  ReturnMark mark;
  WriteIn100s(wr, std::string(3000, 'y'));
  boost::system::error_code ec;
  co_await Sleep(2000ms, &ec);
  probeLog.aborted = ec == asio::error::operation_aborted;
  probeLog.writeFailed = !wr.Write("more");
}

TEST_F(ProbeServerTest, WriteWindowCancelsTheHandler) {
  {  // The connection closes when the window ends and the waiting handler is cancelled (T6).
    probeLog.returned = probeLog.aborted = probeLog.writeFailed = false;
    probe_ = SlowThenLate;
    probeStart = Clock::now();
    Client c(Port());
    c.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(c.Closed());
    EXPECT_EQ(c.Pending(), "");
    EXPECT_GE(Since(probeStart), window_ - 50ms);
    EXPECT_LE(Since(probeStart), window_ + 300ms);
    for (int i = 0; i < 100 && !probeLog.returned; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(probeLog.returned);
    EXPECT_TRUE(probeLog.aborted);
    EXPECT_TRUE(probeLog.writeFailed);
    EXPECT_LE(probeLog.returnedAtMs, window_.count() + 300);
  }
  {  // A handler that ends inside the window is answered (T7).
    probe_ = SlowButInTime;
    Client c(Port());
    c.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
    Check(c.Read(), Want{200, "ok\n"});
  }
  {  // What went out early stays sent; the body lacks its end (T8).
    probeLog.returned = probeLog.aborted = probeLog.writeFailed = false;
    probe_ = PartThenStall;
    probeStart = Clock::now();
    Client c(Port());
    c.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto r = c.Read(false, 2000ms);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->complete);
    EXPECT_NE(r->Get("Transfer-Encoding"), nullptr);
    EXPECT_GE(Since(probeStart), window_ - 50ms);
    EXPECT_LE(Since(probeStart), window_ + 300ms);
    for (int i = 0; i < 100 && !probeLog.returned; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(probeLog.aborted);
    EXPECT_TRUE(probeLog.writeFailed);
  }
}

TEST_F(ProbeServerTest, ClientResetCancelsTheHandler) {
  probeLog.returned = probeLog.aborted = probeLog.writeFailed = false;
  probe_ = [](ResponseWriter& wr, Request&) -> Task<> {
    ReturnMark mark;
    for (int i = 0; i < 200; ++i) {
      if (!wr.Write(std::string(4096, 'z'))) {
        probeLog.writeFailed = true;
        co_return;
      }
      boost::system::error_code ec;
      co_await Sleep(20ms, &ec);
      if (ec) {
        probeLog.aborted = true;
        co_return;
      }
    }
  };
  probeStart = Clock::now();
  {
    Client c(Port());
    c.Send("GET /p HTTP/1.1\r\nHost: t\r\nX: 1\r\n\r\n");
    (void)c.Read(false, 100ms);  // the head and some chunks; the body goes on
    c.Reset();
  }
  for (int i = 0; i < 100 && !probeLog.returned; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(probeLog.returned);
  EXPECT_TRUE(probeLog.aborted || probeLog.writeFailed);
  EXPECT_LE(probeLog.returnedAtMs, 350);  // well before the write window would end the loop
}

TEST_F(ProbeServerTest, SlowBodyEndsWithTheReadWindow) {
  // The head spread over 150 ms, half the body, then nothing (T9).
  probe_ = [](ResponseWriter& wr, Request&) -> Task<> {
    WriteError(wr, 404, "404 page not found");
    co_return;
  };
  const auto start = Clock::now();
  Client c(Port());
  c.Send("POST /nope HTTP/1.1\r\n");
  std::this_thread::sleep_for(150ms);
  c.Send("Host: t\r\nContent-Length: 10\r\n\r\nhello");
  Check(c.Read(), With(k404, {{"Connection", "close"}}));
  EXPECT_GE(Since(start), window_ - 50ms);
  EXPECT_LE(Since(start), window_ + 300ms);
  EXPECT_TRUE(c.Closed());
}

TEST_F(ProbeServerTest, SlowHandlerDelaysNoOtherConnection) {
  // B is answered while A's handler waits (P26).
  probe_ = [](ResponseWriter& wr, Request& req) -> Task<> {
    if (req.path == "/slow") co_await Sleep(300ms);
    wr.Write(req.path);
  };
  Client a(Port());
  Client spacer(Port());  // connections go round the two I/O threads: A and B share one
  Client b(Port());
  a.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(20ms);
  const auto start = Clock::now();
  b.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  Check(b.Read(), Want{200, "/fast"});
  EXPECT_LE(Since(start), 150ms);
  Check(a.Read(), Want{200, "/slow"});
}

// Failures that the system cannot be made to produce on demand, injected: each ends its own
// connection at once (well before the 5 s windows) and nothing else.
TEST_F(ServerTest, FailuresEndOnlyTheirOwnConnection) {
  Options o;
  o.readTimeout = o.writeTimeout = 5000ms;
  Start([](ResponseWriter& wr, Request&) -> Task<> {
    wr.Write(std::string(3000, 'a'));  // more than the buffer: written early
    co_await Sleep(50ms);
    wr.Write("end");
  }, o);
  const std::string get = "GET /p HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* name;
    faults::Point point;
  };
  const Case cases[] = {
      {"registering the accepted socket fails (ENOSPC)", faults::Point::kRegister},
      {"the early writer throws", faults::Point::kEarlyFlush},
      {"a completion run by the I/O loop throws", faults::Point::kIdleWake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client other(Port());
    other.Send(get);
    Check(other.Read(), Want{200, std::string(3000, 'a') + "end"});
    faults::Arm(c.point, 1);
    const auto start = Clock::now();
    Client failing(Port());
    failing.Send(get);
    EXPECT_TRUE(failing.Closed(4000ms));
    EXPECT_LE(Since(start), 2000ms);
    EXPECT_EQ(failing.Pending(), "");
    faults::Arm(c.point, 0);
    other.Send(get);  // the connection that was open goes on, and so does serving
    Check(other.Read(), Want{200, std::string(3000, 'a') + "end"});
    Client next(Port());
    next.Send(get);
    Check(next.Read(), Want{200, std::string(3000, 'a') + "end"});
  }
}

// The production idle wait, 15 s; labelled "serial" and run on its own.
TEST_F(StubServerTest, DISABLED_DefaultIdleWaitIsFifteenSeconds) {
  Client c(Port());
  c.Send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n");
  Check(c.Read(), k404);
  const auto answered = Clock::now();
  EXPECT_TRUE(c.Closed(20000ms));
  EXPECT_GE(Since(answered), 14500ms);
  EXPECT_LE(Since(answered), 15500ms);
}

}  // namespace
}  // namespace web::httpserver
