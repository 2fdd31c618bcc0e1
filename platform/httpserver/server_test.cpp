#include "platform/httpserver/httpserver.hpp"

#include "platform/httpserver/internal/faults.hpp"
#include "platform/httpserver/testing/client.hpp"
#include "platform/httpserver/testing/http_vectors.hpp"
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
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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

// Stub pages behind a minimal router: clean-path redirect, "/" and "/{id}/{slug}", else 404.
std::string cleanPath(std::string_view p) {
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

Task<> stubPages(ResponseWriter& wr, Request& req) {
  const std::string clean = cleanPath(req.path);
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
    Start(stubPages, o);
  }
};

// What a probe's answer must show. Fields in `has` must be present with that value,
// fields in `lacks` absent; a body of "*" is not checked.
struct Want {
  int status;
  std::string body = "*";
  std::vector<std::pair<std::string, std::string>> has = {};
  std::vector<std::string> lacks = {};
  std::string version = "HTTP/1.1";
  bool head = false;
};

void check(const std::optional<Response>& r, const Want& w) {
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
  EXPECT_TRUE(IsHttpDate(*date)) << *date;
}

enum class After { kOpen, kClosed };

// The answers the file's shapes make.
Expected answer(std::string_view shape, std::vector<std::string> args = {}) {
  return HttpVectors::Shared().Shape(shape, std::move(args));
}

TEST_F(StubServerTest, AnswersTheRouteVectorsItsStubServes) {
  const HttpVectors& file = HttpVectors::Shared();
  RunHttpVectors(Port(), file, file.Cases("router", "server"));
}

TEST_F(StubServerTest, AnswersHeadsAndEarlyErrors) {
  const HttpVectors& file = HttpVectors::Shared();
  RunHttpVectors(Port(), file, file.Cases("heads", "server"));
}

TEST_F(StubServerTest, SettlesBodiesAndKeepsConnectionsAsAsked) {
  const HttpVectors& file = HttpVectors::Shared();
  RunHttpVectors(Port(), file, file.Cases("persistence", "server"));
}

TEST_F(StubServerTest, AnswersAHeadTooLargeBeforeItEnds) {
  // Answered as soon as the limit is passed, before the head could end (H38).
  Client c(Port());
  c.Send("GET /" + std::string(1'100'000, 'a'));
  ExpectAnswer(c.Read(), answer("early", {"431 Request Header Fields Too Large"}));
  EXPECT_TRUE(c.Closed());
}

TEST_F(StubServerTest, KeptConnectionReadsHeadsThatTrickleInOrOutgrowItsIdleBlock) {
  Client c(Port());
  c.Send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n");
  ExpectAnswer(c.Read(), answer("not-found"));
  // Idle now: the next head comes in pieces, and is longer than an idle connection keeps room for.
  const std::string head = "GET /1/a HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(3000, 'x') + "\r\n\r\n";
  c.Send(head.substr(0, 5));
  ASSERT_TRUE(c.WaitUntilRead());
  c.Send(head.substr(5, 400));
  ASSERT_TRUE(c.WaitUntilRead());
  c.Send(head.substr(405));
  ExpectAnswer(c.Read(), answer("article", {"1", "a"}));
  // Two long heads in one go: the second waits in the buffer while the first is answered.
  const std::string two = head + "GET /1/b HTTP/1.1\r\nHost: t\r\n\r\n";
  c.Send(two);
  ExpectAnswer(c.Read(), answer("article", {"1", "a"}));
  ExpectAnswer(c.Read(), answer("article", {"1", "b"}));
}


TEST_F(StubServerTest, AcceptWaitsOutDescriptorExhaustion) {
  {  // One round trip first: sanitizer runtimes need descriptors the first time they check a path.
    Client warm(Port());
    warm.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ExpectAnswer(warm.Read(), answer("home"));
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
  for (auto& c : clients) ExpectAnswer(c->Read(false, 3000ms), answer("home"));  // the loop kept retrying
  Client late(Port());
  late.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ExpectAnswer(late.Read(), answer("home"));
}

TEST_F(StubServerTest, SecondListenerOnThePortFails) {
  Options o;
  o.port = Port();
  o.readTimeout = o.writeTimeout = 1s;
  auto [server, err] = Server::Listen(o, stubPages);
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
    auto [server, err] = Server::Listen(o, stubPages);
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
bool writeIn100s(ResponseWriter& wr, std::string_view data) {
  bool ok = true;
  while (!data.empty()) {
    ok = wr.Write(data.substr(0, 100)) && ok;
    data.remove_prefix(std::min<std::size_t>(100, data.size()));
  }
  return ok;
}

Task<> write2048(ResponseWriter& wr, Request&) {
  writeIn100s(wr, std::string(2048, 'a'));
  co_return;
}
Task<> write2049(ResponseWriter& wr, Request&) {
  writeIn100s(wr, std::string(2049, 'a'));
  co_return;
}
Task<> partialPage(ResponseWriter& wr, Request& req) {
  wr.Write("<!DOCTYPE html>\n");
  writeIn100s(wr, std::string(req.rawQuery == "long" ? 3000 : 10, 'x'));
  WriteError(wr, 500, "template: boom");
  co_return;
}
Task<> errorOnly(ResponseWriter& wr, Request&) {
  WriteError(wr, 500, "boom");
  co_return;
}
Task<> errorAfterLength(ResponseWriter& wr, Request&) {
  wr.Headers().Set("Content-Length", "99");
  WriteError(wr, 500, "boom");
  co_return;
}
Task<> nothing(ResponseWriter&, Request&) { co_return; }
Task<> statusTwice(ResponseWriter& wr, Request&) {
  wr.WriteHeader(404);
  wr.WriteHeader(500);
  wr.Write("x");
  co_return;
}
Task<> ownType(ResponseWriter& wr, Request&) {
  wr.Headers().Set("Content-Type", "text/html");
  wr.Write(std::string_view("hello\0", 6));
  co_return;
}
Task<> oddStatus(ResponseWriter& wr, Request&) {
  wr.WriteHeader(599);
  co_return;
}
Task<> noContent(ResponseWriter& wr, Request&) {
  wr.WriteHeader(204);
  EXPECT_FALSE(wr.Write("x"));
  co_return;
}
Task<> ownLength(ResponseWriter& wr, Request&) {
  wr.Headers().Set("Content-Length", "5");
  wr.Write("hello");
  co_return;
}
Task<> lengthTooShort(ResponseWriter& wr, Request&) {
  wr.Headers().Set("Content-Length", "3");
  wr.Write("hello");
  co_return;
}
Task<> headerAfterCommit(ResponseWriter& wr, Request&) {
  wr.Headers().Set("X-A", "1");
  wr.Write("x");
  EXPECT_TRUE(wr.Committed());
  wr.Headers().Set("X-B", "2");
  co_return;
}
Task<> injectedValue(ResponseWriter& wr, Request&) {
  wr.Headers().Set("X-A", "a\r\nSet-Cookie: x=1");
  wr.Headers().Set("Bad Name", "1");
  co_return;
}
Task<> throws(ResponseWriter&, Request&) {
  throw std::runtime_error("boom");
  co_return;
}

Task<> sleepFor(Ms d, boost::system::error_code* out = nullptr) {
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
  std::atomic<Probe> probe_{nothing};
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
       write2048, get, {200, std::string(2048, 'a'), {{"Content-Length", "2048"}, {"Content-Type", text}}, {"Transfer-Encoding"}}, After::kOpen},
      {"a body longer than the held-back buffer is sent chunked (W2)",
       write2049, get, {200, std::string(2049, 'a'), {{"Transfer-Encoding", "chunked"}, {"Content-Type", text}}, {"Content-Length"}}, After::kOpen},
      {"HEAD of a long body sends neither length nor coding (W3)", write2049, "HEAD /p HTTP/1.1\r\nHost: t\r\n\r\n",
       {200, "*", {{"Content-Type", text}}, {"Content-Length", "Transfer-Encoding"}, "HTTP/1.1", true}, After::kOpen},
      {"a long body in HTTP/1.0 is sent as it is, then closed (W4)",
       write2049, "GET /p HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {200, std::string(2049, 'a'), {{"Content-Type", text}}, {"Content-Length", "Transfer-Encoding", "Connection"}, "HTTP/1.0"},
       After::kClosed},
      {"an error after a short page appends its text to the page (W5)", partialPage, get,
       {200, "<!DOCTYPE html>\nxxxxxxxxxxtemplate: boom\n", {{"Content-Length", "41"}, {"Content-Type", "text/html; charset=utf-8"}},
        {"X-Content-Type-Options"}}, After::kOpen},
      {"an error after the head went out appends its text to the chunked body (W6)",
       partialPage, "GET /p?long HTTP/1.1\r\nHost: t\r\n\r\n",
       {200, "<!DOCTYPE html>\n" + std::string(3000, 'x') + "template: boom\n",
        {{"Transfer-Encoding", "chunked"}, {"Content-Type", "text/html; charset=utf-8"}}, {"X-Content-Type-Options"}},
       After::kOpen},
      {"an error before any write is a plain-text 500 (W7)", errorOnly, get,
       {500, "boom\n", {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}, {"Content-Length", "5"}}}, After::kOpen},
      {"an error replaces a length the handler set (W8)",
       errorAfterLength, get, {500, "boom\n", {{"Content-Length", "5"}}}, After::kOpen},
      {"a handler that writes nothing sends an empty 200 (W9)",
       nothing, get, {200, "", {{"Content-Length", "0"}}, {"Content-Type"}}, After::kOpen},
      {"HEAD of an empty answer sends neither length nor type (W10)", nothing, "HEAD /p HTTP/1.1\r\nHost: t\r\n\r\n",
       {200, "*", {}, {"Content-Length", "Content-Type"}, "HTTP/1.1", true}, After::kOpen},
      {"a second status is ignored (W11)", statusTwice, get, {404, "x", {{"Content-Length", "1"}}}, After::kOpen},
      {"a Content-Type the handler set is not sniffed over (W44)",
       ownType, get, {200, std::string("hello\0", 6), {{"Content-Type", "text/html"}}}, After::kOpen},
      {"unregistered status", oddStatus, get, {599, "", {{"Content-Length", "0"}}}, After::kOpen},
      {"no-content status", noContent, get, {204, "", {}, {"Content-Length", "Transfer-Encoding"}}, After::kOpen},
      {"own length", ownLength, get, {200, "hello", {{"Content-Length", "5"}}}, After::kOpen},
      {"own length too short", lengthTooShort, get, {200, "hel", {{"Content-Length", "3"}}}, After::kClosed},
      {"header map copied at commit", headerAfterCommit, get, {200, "x", {{"X-A", "1"}}, {"X-B"}}, After::kOpen},
      {"values cannot end a field", injectedValue, get,
       {200, "", {{"X-A", "a  Set-Cookie: x=1"}}, {"Set-Cookie", "Bad Name"}}, After::kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe_ = c.probe;
    Client cl(Port());
    cl.Send(c.request);
    check(cl.Read(c.want.head), c.want);
    if (c.after == After::kOpen) {
      cl.Send(get);
      ASSERT_TRUE(cl.Read().has_value());
    } else {
      EXPECT_TRUE(cl.Closed());
    }
  }
  // The 599 status line carries the generic phrase.
  probe_ = oddStatus;
  Client cl(Port());
  cl.Send(get);
  const auto r = cl.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason, "status code 599");
}

TEST_F(ProbeServerTest, ThrowingHandlerEndsOnlyItsConnection) {
  Client other(Port());
  probe_ = throws;
  Client c(Port());
  c.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(c.Pending(), "");
  probe_ = nothing;
  other.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
  check(other.Read(), Want{200, ""});
}

// Time-outs, with windows of 400 ms; times are measured from the client's connect. A window
// never ends early, so each is bounded tightly from below; from above by kSlack, later than a
// loaded machine should ever make a window's end.
constexpr Ms kSlack = 2000ms;
Ms since(Clock::time_point t) { return std::chrono::duration_cast<Ms>(Clock::now() - t); }

TEST_F(ProbeServerTest, ReadWindowClosesSilently) {
  struct Case {
    const char* name;
    std::vector<std::pair<Ms, std::string>> sends;  // when to send, after the connect
  };
  const Case cases[] = {
      {"a connection that sends nothing is closed when the window ends (T1)", {}},
      {"a head that never ends is closed unanswered when the window ends (T2)",
       {{0ms, "GET / HTTP/1.1\r\nHost: t\r\n"}}},
      // Were the window restarted by the first bytes, the rest would complete the head in time.
      {"a head whose rest comes after the window is closed unanswered (T3)",
       {{250ms, "GET /nope HTTP/1.1\r\nHo"}, {500ms, "st: t\r\n\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    Client cl(Port());
    for (const auto& [at, bytes] : c.sends) {
      std::this_thread::sleep_until(start + at);
      cl.Send(bytes);
    }
    EXPECT_TRUE(cl.Closed(window_ + kSlack));
    EXPECT_EQ(cl.Pending(), "");
    EXPECT_GE(since(start), window_ - 50ms);
    EXPECT_LE(since(start), window_ + kSlack);
  }
}

TEST_F(ProbeServerTest, IdleWaitAndTheNextRequestsOwnWindow) {
  Client c(Port());
  c.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
  check(c.Read(), Want{200, ""});
  // The first byte comes inside the idle wait, the rest after it; the request's own
  // window starts at its first byte (T5).
  const auto first = Clock::now();
  std::this_thread::sleep_until(first + 250ms);
  c.Send("GET /");
  std::this_thread::sleep_until(first + 500ms);
  c.Send("p HTTP/1.1\r\nHost: t\r\n\r\n");
  check(c.Read(), Want{200, ""});
  // Then idle: closed when the idle wait after the answer ends (T4).
  const auto answered = Clock::now();
  EXPECT_TRUE(c.Closed(window_ + kSlack));
  EXPECT_GE(since(answered), window_ - 50ms);
  EXPECT_LE(since(answered), window_ + kSlack);
}

// A flag that one thread raises and another waits for.
class Event {
 public:
  void Raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    raisedCv_.notify_all();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    raised_ = false;
  }
  bool Raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }
  bool Wait(Ms timeout) {
    std::unique_lock lock(mutex_);
    return raisedCv_.wait_for(lock, timeout, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable raisedCv_;
  bool raised_ = false;
};

// What the probe handlers below report to the test's thread.
struct ProbeLog {
  Event returned;
  std::atomic<bool> aborted{false};
  std::atomic<bool> writeFailed{false};

  void Clear() {
    returned.Clear();
    aborted = writeFailed = false;
  }
};
ProbeLog probeLog;

// Raises `returned` whichever way the handler leaves.
struct ReturnMark {
  ~ReturnMark() { probeLog.returned.Raise(); }
};

Task<> slowThenLate(ResponseWriter& wr, Request&) {
  ReturnMark mark;
  boost::system::error_code ec;
  co_await sleepFor(2000ms, &ec);
  probeLog.aborted = ec == asio::error::operation_aborted;
  probeLog.writeFailed = !wr.Write("late\n");
}
Task<> slowButInTime(ResponseWriter& wr, Request&) {
  co_await sleepFor(200ms);
  wr.Write("ok\n");
}
Task<> partThenStall(ResponseWriter& wr, Request&) {
  ReturnMark mark;
  writeIn100s(wr, std::string(3000, 'y'));
  boost::system::error_code ec;
  co_await sleepFor(2000ms, &ec);
  probeLog.aborted = ec == asio::error::operation_aborted;
  probeLog.writeFailed = !wr.Write("more");
}

TEST_F(ProbeServerTest, WriteWindowCancelsTheHandler) {
  {  // The connection closes when the window ends and the waiting handler is cancelled (T6).
    probeLog.Clear();
    probe_ = slowThenLate;
    const auto start = Clock::now();
    Client c(Port());
    c.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(c.Closed(window_ + kSlack));
    EXPECT_EQ(c.Pending(), "");
    EXPECT_GE(since(start), window_ - 50ms);
    EXPECT_LE(since(start), window_ + kSlack);
    EXPECT_TRUE(probeLog.returned.Wait(kSlack));
    EXPECT_TRUE(probeLog.aborted);  // its wait ended by the window, not by its own timer
    EXPECT_TRUE(probeLog.writeFailed);
  }
  {  // A handler that ends inside the window is answered (T7).
    probe_ = slowButInTime;
    Client c(Port());
    c.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
    check(c.Read(), Want{200, "ok\n"});
  }
  {  // What went out early stays sent; the body lacks its end (T8).
    probeLog.Clear();
    probe_ = partThenStall;
    const auto start = Clock::now();
    Client c(Port());
    c.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto r = c.Read(false, window_ + kSlack);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->complete);
    EXPECT_NE(r->Get("Transfer-Encoding"), nullptr);
    EXPECT_GE(since(start), window_ - 50ms);
    EXPECT_LE(since(start), window_ + kSlack);
    EXPECT_TRUE(probeLog.returned.Wait(kSlack));
    EXPECT_TRUE(probeLog.aborted);
    EXPECT_TRUE(probeLog.writeFailed);
  }
}

TEST_F(ServerTest, ClientResetCancelsTheHandler) {
  // Windows and a handler far longer than the test: only the reset can end the handler.
  Options o;
  o.readTimeout = o.writeTimeout = 60s;
  Start([](ResponseWriter& wr, Request&) -> Task<> {
    ReturnMark mark;
    for (int i = 0; i < 3000; ++i) {
      if (!wr.Write(std::string(4096, 'z'))) {
        probeLog.writeFailed = true;
        co_return;
      }
      boost::system::error_code ec;
      co_await sleepFor(20ms, &ec);
      if (ec) {
        probeLog.aborted = true;
        co_return;
      }
    }
  }, o);
  probeLog.Clear();
  {
    Client c(Port());
    c.Send("GET /p HTTP/1.1\r\nHost: t\r\nX: 1\r\n\r\n");
    ASSERT_TRUE(c.Read(true).has_value());  // the head is out; the body goes on
    c.Reset();
  }
  EXPECT_TRUE(probeLog.returned.Wait(kSlack));
  EXPECT_TRUE(probeLog.aborted || probeLog.writeFailed);
}

TEST_F(ProbeServerTest, SlowBodyEndsWithTheReadWindow) {
  // The head spread over 150 ms, half the body, then nothing (T9). The spread is the
  // behaviour: the write window starts at the head's end, so it outlasts the read window,
  // which ends during the discard and gets the answer out.
  probe_ = [](ResponseWriter& wr, Request&) -> Task<> {
    WriteError(wr, 404, "404 page not found");
    co_return;
  };
  const auto start = Clock::now();
  Client c(Port());
  c.Send("POST /nope HTTP/1.1\r\n");
  std::this_thread::sleep_until(start + 150ms);
  c.Send("Host: t\r\nContent-Length: 10\r\n\r\nhello");
  ExpectAnswer(c.Read(false, window_ + kSlack), answer("not-found").With("Connection", "close"));
  EXPECT_GE(since(start), window_ - 50ms);
  EXPECT_LE(since(start), window_ + kSlack);
  EXPECT_TRUE(c.Closed());
}

Event slowStarted;
Event fastAnswered;

TEST_F(ProbeServerTest, SlowHandlerDelaysNoOtherConnection) {
  // B is answered while A's handler waits (P26): A's handler waits until B has its answer.
  slowStarted.Clear();
  fastAnswered.Clear();
  probe_ = [](ResponseWriter& wr, Request& req) -> Task<> {
    if (req.path == "/slow") {
      slowStarted.Raise();
      for (int i = 0; i < 2000 && !fastAnswered.Raised(); ++i) co_await sleepFor(5ms);
      wr.Write(fastAnswered.Raised() ? "/slow after /fast" : "/slow alone");
      co_return;
    }
    wr.Write(req.path);
  };
  Client a(Port());
  Client spacer(Port());  // connections go round the two I/O threads: A and B share one
  Client b(Port());
  a.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(slowStarted.Wait(kSlack));
  b.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  check(b.Read(false, kSlack), Want{200, "/fast"});
  fastAnswered.Raise();
  check(a.Read(), Want{200, "/slow after /fast"});
}

// Failures that the system cannot be made to produce on demand, injected: each ends its own
// connection at once (well before the 5 s windows) and nothing else.
TEST_F(ServerTest, FailuresEndOnlyTheirOwnConnection) {
  using internal::FaultPlan;
  const auto plan = std::make_shared<FaultPlan>();
  Options o;
  o.readTimeout = o.writeTimeout = 5000ms;
  o.faults = plan;
  Start([](ResponseWriter& wr, Request&) -> Task<> {
    wr.Write(std::string(3000, 'a'));  // more than the buffer: written early
    co_await sleepFor(50ms);
    wr.Write("end");
  }, o);
  const std::string get = "GET /p HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* name;
    FaultPlan::Point point;
  };
  const Case cases[] = {
      {"registering the accepted socket fails (ENOSPC)", FaultPlan::Point::kRegister},
      {"the early writer throws", FaultPlan::Point::kEarlyFlush},
      {"a completion run by the I/O loop throws", FaultPlan::Point::kIdleWake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client other(Port());
    other.Send(get);
    check(other.Read(), Want{200, std::string(3000, 'a') + "end"});
    plan->Arm(c.point, 1);
    const auto start = Clock::now();
    Client failing(Port());
    failing.Send(get);
    EXPECT_TRUE(failing.Closed(4000ms));
    EXPECT_LE(since(start), 2000ms);
    EXPECT_EQ(failing.Pending(), "");
    plan->Arm(c.point, 0);
    other.Send(get);  // the connection that was open goes on, and so does serving
    check(other.Read(), Want{200, std::string(3000, 'a') + "end"});
    Client next(Port());
    next.Send(get);
    check(next.Read(), Want{200, std::string(3000, 'a') + "end"});
  }
}

// The production idle wait, 15 s; labelled "serial" and run on its own.
TEST_F(StubServerTest, DISABLED_DefaultIdleWaitIsFifteenSeconds) {
  // The expectation is made first: reading the vector file must not count as time waited.
  const Expected want = answer("not-found");
  Client c(Port());
  c.Send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto got = c.Read();
  const auto answered = Clock::now();
  ExpectAnswer(got, want);
  EXPECT_TRUE(c.Closed(20000ms));
  // The window starts before the client has the answer: one generous bound either side.
  EXPECT_GE(since(answered), 14000ms);
  EXPECT_LE(since(answered), 16000ms);
}

}  // namespace
}  // namespace web::httpserver
