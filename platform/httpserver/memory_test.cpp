// What the server holds in memory, as the C allocator counts the bytes in use across every
// thread (Asio takes its operations' and coroutines' memory from it directly). A program of
// its own, so that no other test's threads allocate meanwhile.

#include "platform/httpserver/httpserver.hpp"
#include "platform/httpserver/inprocess.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WEB_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(WEB_ASAN)
#define WEB_ASAN 1
#endif
#ifdef WEB_ASAN
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace web::httpserver {
namespace {

using namespace std::chrono_literals;

long long InUse() {
#ifdef WEB_ASAN
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd);
#endif
}

constexpr long long kMiB = 1 << 20;

// A head of `size` bytes: request line, Host, then `line` repeated, then the empty line.
std::string HeadOf(std::size_t size, std::string_view line) {
  std::string h = "GET /p HTTP/1.1\r\nHost: t\r\n";
  const std::size_t n = (size - h.size() - 2) / line.size();
  h.reserve(size);
  for (std::size_t i = 0; i < n; ++i) h += line;
  h += "\r\n";
  return h;
}

TEST(Memory, LargeHeadCostsAFewTimesItsSizeAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string head;
  };
  const std::size_t limit = 1'052'672;
  const std::string shortFields = HeadOf(limit, "a:\n");
  const std::string longValue = "GET /p HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(limit - 64, 'c') + "\r\n\r\n";
  const std::string longTarget = "GET /" + std::string(limit - 64, 't') + " HTTP/1.1\r\nHost: t\r\n\r\n";
  const Case cases[] = {
      {"350,000 short fields", shortFields},
      {"one long value", longValue},
      {"long target", longTarget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view pieces[] = {c.head};
    std::size_t fields = 0;
    long long during = 0;
    auto handler = [&](ResponseWriter& wr, Request& req) -> Task<> {
      fields = req.header.Fields().size();
      during = InUse();
      wr.Write("ok");
      co_return;
    };
    // A small request first: what the thread keeps for every request is set up.
    const std::string_view small[] = {"GET /p HTTP/1.1\r\nHost: t\r\n\r\n"};
    Options o;
    o.readTimeout = o.writeTimeout = 15s;
    (void)ServeInProcess(small, handler, o);
    const long long before = InUse();
    auto [out, err] = ServeInProcess(pieces, handler, o);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(fields, std::count(c.head.begin(), c.head.end(), '\n') - 2);  // all but the first and last line
    const auto head = static_cast<long long>(c.head.size());
    EXPECT_LE(during - before, 5 * head) << "while parsed and answered";
    EXPECT_LE(InUse() - before, 64 * 1024) << "left behind after the request";
  }
}

// A raw client socket on loopback: nothing of it is counted but what the test allocates.
int Connect(std::uint16_t port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the bytes end with `end` (a whole small response); false on close or 3 s.
bool ReadUntil(int fd, std::string_view end) {
  char buf[4096];
  std::size_t matched = 0;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      matched = buf[i] == end[matched] ? matched + 1 : (buf[i] == end[0] ? 1 : 0);
      if (matched == end.size()) return true;
    }
  }
  return false;
}

class MemoryServerTest : public testing::Test {
 protected:
  void Start(Handler handler) {
    Options o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.ioThreads = 1;
    o.readTimeout = o.writeTimeout = 10s;
    auto [server, listenErr] = Server::Listen(o, std::move(handler));
    ASSERT_FALSE(listenErr) << listenErr.Text();
    server_ = std::move(server);
    thread_ = std::thread([this] { (void)server_->Run(); });
  }
  void TearDown() override {
    for (const int fd : fds_) ::close(fd);
    if (!server_) return;
    server_->Stop();
    thread_.join();
  }
  std::uint16_t Port() const { return server_->Port(); }

  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::vector<int> fds_;
};

TEST_F(MemoryServerTest, ConnectionsHoldUnderAKibibyteBeforeAndBetweenRequests) {
  constexpr int kConns = 400;  // with their server ends, under the usual limit of 1024 descriptors
  RaiseOpenFileLimit();
  const std::string request = "GET /p HTTP/1.1\r\nHost: t\r\n\r\n";
  Start([](ResponseWriter& wr, Request&) -> Task<> {
    wr.Write("ok");
    co_return;
  });
  fds_.reserve(kConns + 1);
  const int probe = Connect(Port());
  ASSERT_GE(probe, 0);
  fds_.push_back(probe);
  // The probe's answer comes after the server has taken every connection made before it:
  // one I/O thread serves them in order.
  auto probeRound = [&] {
    SendAll(probe, request);
    return ReadUntil(probe, "ok");
  };
  ASSERT_TRUE(probeRound());
  const long long before = InUse();
  for (int i = 0; i < kConns; ++i) {
    const int fd = Connect(Port());
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
  }
  ASSERT_TRUE(probeRound());
  EXPECT_LE((InUse() - before) / kConns, 1024) << "per connection before its first request";
  for (int i = 1; i <= kConns; ++i) {
    SendAll(fds_[static_cast<std::size_t>(i)], request);
    ASSERT_TRUE(ReadUntil(fds_[static_cast<std::size_t>(i)], "ok"));
  }
  ASSERT_TRUE(probeRound());
  EXPECT_LE((InUse() - before) / kConns, 1024) << "per connection idle after a request";
}

TEST_F(MemoryServerTest, ClientThatDoesNotReadCostsWhatItHasNotReadAndABlock) {
  constexpr std::size_t kPage = 5 * kMiB;
  std::atomic<bool> written{false};
  Start([&written](ResponseWriter& wr, Request&) -> Task<> {
    const std::string piece(4096, 'x');
    for (std::size_t n = 0; n < kPage; n += piece.size()) {
      if (!wr.Write(piece)) break;
    }
    written = true;
    co_return;
  });
  const int fd = Connect(Port(), 4096);
  ASSERT_GE(fd, 0);
  fds_.push_back(fd);
  const long long before = InUse();
  SendAll(fd, "GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
  for (int i = 0; i < 300 && !written; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(written);
  std::this_thread::sleep_for(100ms);  // the last writes are under way
  EXPECT_LE(InUse() - before, static_cast<long long>(kPage) + 2 * 64 * 1024);
}

}  // namespace
}  // namespace web::httpserver
