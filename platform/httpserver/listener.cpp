#include "platform/httpserver/httpserver.hpp"
#include "platform/httpserver/internal/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/socket.h>

// The listener: accepts connections on the first I/O thread and hands them round-robin to
// every I/O thread's connection code.

namespace web::httpserver {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
using boost::system::error_code;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

bool transientAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR: case EAGAIN: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    case ECONNABORTED: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Runs an I/O thread's loop until it is stopped. A completion that throws ends only its own
// connection (each catches what it can); should one escape all the same, the loop goes on
// rather than end the process.
void runIo(asio::io_context& ctx) {
  while (true) {
    try {
      ctx.run();
      return;
    } catch (...) {
    }
  }
}

// The CPUs this process may run on: more I/O threads than that only take turns on them.
unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(Options options, Handler handler)
      : settings_{std::move(handler), options.readTimeout, options.writeTimeout, options.faults} {
    unsigned n = options.ioThreads;
    if (n == 0) n = usableCpus();
    for (unsigned i = 0; i < n; ++i) {
      ctxs_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(ctxs_.back()->get_executor());
      // Asio opens a context's reactor descriptors on its first I/O object. Do it now: the
      // first connection handed to this thread may arrive when no descriptor is left, and
      // the failure would be thrown out of the accept loop instead of being retried.
      internal::OpenReactor(*ctxs_.back());
    }
    acceptor_ = std::make_unique<asio::basic_socket_acceptor<tcp, Executor>>(ctxs_[0]->get_executor());
  }

  Error Open(const Options& options) {
    error_code ec;
    const auto address = asio::ip::make_address(options.address, ec);
    if (ec) return Error(ec.message());
    const tcp::endpoint ep(address, options.port);
    if (acceptor_->open(ep.protocol(), ec); ec) return Error(ec.message());
    if (acceptor_->set_option(asio::socket_base::reuse_address(true), ec); ec) return Error(ec.message());
    if (acceptor_->bind(ep, ec); ec) return Error(ec.message());
    // The kernel clamps the backlog to its configured maximum, which SOMAXCONN may undercut.
    if (acceptor_->listen(std::numeric_limits<int>::max(), ec); ec) return Error(ec.message());
    if (acceptor_->non_blocking(true, ec); ec) return Error(ec.message());
    protocol_ = ep.protocol();
    port_ = acceptor_->local_endpoint(ec).port();
    return Error();
  }

  std::uint16_t Port() const override { return port_; }

  Error Run() override {
    asio::co_spawn(*ctxs_[0], AcceptLoop(), asio::detached);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < ctxs_.size(); ++i) {
      threads.emplace_back([ctx = ctxs_[i].get()] { runIo(*ctx); });
    }
    runIo(*ctxs_[0]);
    StopAll();
    for (std::thread& t : threads) t.join();
    std::lock_guard lock(mu_);
    return err_;
  }

  void Stop() override { StopAll(); }

 private:
  void StopAll() {
    for (auto& ctx : ctxs_) ctx->stop();
  }

  void Fail(const error_code& ec) {
    {
      std::lock_guard lock(mu_);
      err_ = Error(ec.message());
    }
    StopAll();
  }

  Task<> AcceptLoop() {
    Timer backoff(ctxs_[0]->get_executor());
    std::chrono::milliseconds wait{5};
    std::size_t next = 0;
    const int listener = acceptor_->native_handle();
    int taken = 0;
    while (true) {
      // Every connection that is waiting is taken, then the listener is waited on; a long
      // run of connections yields now and then to the sessions of this thread.
      if (++taken % 64 == 0) co_await asio::post(ctxs_[0]->get_executor(), asio::use_awaitable);
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      error_code ec;
      if (fd >= 0) {
        wait = std::chrono::milliseconds{5};
        asio::io_context& ctx = *ctxs_[next];
        next = (next + 1) % ctxs_.size();
        // A connection that cannot be set up (the reactor out of room for it, ENOSPC from
        // epoll_ctl; memory) is closed; serving goes on.
        try {
          (void)internal::ServeAccepted(ctx, fd, protocol_, settings_);
        } catch (...) {
        }
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto [waitErr] = co_await acceptor_->async_wait(tcp::acceptor::wait_read, kTok);
        if (!waitErr) continue;
        ec = waitErr;
      } else if (errno == EINTR) {
        continue;
      } else {
        ec = error_code(errno, boost::system::system_category());
      }
      if (transientAcceptError(ec)) {
        backoff.expires_after(wait);
        auto [waitErr] = co_await backoff.async_wait(kTok);
        (void)waitErr;
        wait = std::min(wait * 2, std::chrono::milliseconds{1000});
        continue;
      }
      Fail(ec);
      co_return;
    }
  }

  internal::ConnectionSettings settings_;
  tcp protocol_ = tcp::v4();
  std::uint16_t port_ = 0;
  std::mutex mu_;
  Error err_;
  std::vector<std::unique_ptr<asio::io_context>> ctxs_;
  std::vector<asio::executor_work_guard<Executor>> guards_;
  std::unique_ptr<asio::basic_socket_acceptor<tcp, Executor>> acceptor_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(Options options, Handler handler) {
  if (Error err = internal::CheckWindows(options)) return {.err = err};
  auto server = std::make_unique<ServerImpl>(options, std::move(handler));
  if (Error err = server->Open(options)) return {.err = err};
  return {.value = std::move(server)};
}

Error Serve(Options options, Handler handler) {
  auto [server, listenErr] = Server::Listen(std::move(options), std::move(handler));
  if (listenErr) return listenErr;
  return server->Run();
}

}  // namespace web::httpserver
