// Opens many keep-alive connections to a loopback HTTP server, makes one complete request
// and response on each, then holds them all idle until it is killed. It prints one line,
// "ready <held> failed <failed>", once every connection has had its response. With
// --no-request the connections are only opened and held before any request, and the line
// comes once every one is connected.
//
// Usage: bench_idle_clients [--no-request] PORT COUNT [PATH]

#include "bench/arguments.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/result.hpp"
#include "platform/base/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using web::bench::ParseCount;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Connections in flight at once while opening: enough to be quick, few enough that the
// server's listen backlog never overflows.
constexpr std::size_t kOpening = 128;

struct Shared {
  tcp::endpoint server;
  std::string request;  // empty: connect only
  std::vector<tcp::socket> sockets;
  std::size_t next = 0;
  std::size_t held = 0;
  std::size_t failed = 0;
};

// The Content-Length of a response head, or -1 when it has none.
long long contentLength(std::string_view head) {
  const std::string lower = web::ToLower(head);
  const std::size_t at = lower.find("\ncontent-length:");
  if (at == std::string::npos) return -1;
  std::size_t i = at + 16;
  while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
  long long n = -1;
  std::from_chars(lower.data() + i, lower.data() + lower.size(), n);
  return n;
}

// One request and its whole response on `sock`; the socket stays open on success.
web::Task<bool> exchange(std::shared_ptr<Shared> shared, std::size_t index) {
  tcp::socket& sock = shared->sockets[index];
  auto [connectErr] = co_await sock.async_connect(shared->server, kToken);
  if (connectErr) co_return false;
  if (shared->request.empty()) co_return true;
  auto [writeErr, written] = co_await asio::async_write(sock, asio::buffer(shared->request), kToken);
  if (writeErr) co_return false;
  std::string in;
  auto [headErr, headEnd] = co_await asio::async_read_until(sock, asio::dynamic_buffer(in), "\r\n\r\n", kToken);
  if (headErr) co_return false;
  const long long length = contentLength(std::string_view(in).substr(0, headEnd));
  if (length < 0) co_return false;
  const std::size_t want = headEnd + static_cast<std::size_t>(length);
  if (in.size() < want) {
    const std::size_t missing = want - in.size();
    auto [bodyErr, got] = co_await asio::async_read(sock, asio::dynamic_buffer(in), asio::transfer_exactly(missing), kToken);
    if (bodyErr) co_return false;
  }
  co_return in.size() == want;
}

web::Task<> opener(std::shared_ptr<Shared> shared) {
  while (shared->next < shared->sockets.size()) {
    const std::size_t index = shared->next++;
    const bool ok = co_await exchange(shared, index);
    if (ok) {
      ++shared->held;
    } else {
      ++shared->failed;
      boost::system::error_code ignored;
      shared->sockets[index].close(ignored);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  unsigned long count = 0;
  const bool noRequest = argc > 1 && std::string_view(argv[1]) == "--no-request";
  if (noRequest) {
    --argc;
    ++argv;
  }
  if (argc < 3 || argc > 4 || !ParseCount(argv[1], port) || port == 0 || port > 65535 ||
      !ParseCount(argv[2], count)) {
    std::fprintf(stderr, "usage: bench_idle_clients [--no-request] PORT COUNT [PATH]\n");
    return 2;
  }
  const std::string path = argc == 4 ? argv[3] : "/nope";

  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  asio::io_context io(1);
  auto shared = std::make_shared<Shared>();
  shared->server = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  if (!noRequest) shared->request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  shared->sockets.reserve(count);
  for (unsigned long i = 0; i < count; ++i) shared->sockets.emplace_back(io);
  for (std::size_t i = 0; i < std::min<std::size_t>(kOpening, count); ++i) {
    asio::co_spawn(io, opener(shared), asio::detached);
  }
  io.run();

  std::printf("ready %zu failed %zu\n", shared->held, shared->failed);
  std::fflush(stdout);
  for (;;) pause();  // held until killed; the sockets close with the process
}
