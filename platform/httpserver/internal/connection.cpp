#include "platform/httpserver/internal/connection.hpp"

#include "platform/httpserver/internal/response.hpp"
#include "platform/httpserver/internal/status.hpp"
#include "platform/httpserver/internal/thread_memory.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <string>

namespace web::httpserver::internal {

namespace {
constexpr std::chrono::milliseconds kLinger{500};
}  // namespace

// The expiry of one arming of a connection's timer.
struct Connection::TimerWake {
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }

  Connection* c;
  std::uint32_t seq;
  void operator()(error_code ec) const {
    --c->pendingWaits_;
    if (ec || seq != c->seq_) return;
    c->armed_ = Clock::time_point::max();
    try {
      c->OnTimer();
    } catch (...) {
      // What failed ends this connection: its session sees the socket closed.
      error_code closeErr;
      c->sock_.close(closeErr);
    }
  }
};

struct Connection::RetireStep {
  std::unique_ptr<Connection> c;
  void operator()() { Retire(std::move(c)); }
};

Connection::Connection(Socket s, const ConnectionSettings& settings)
    : sock_(std::move(s)), timer_(sock_.get_executor()), settings_(&settings) {
  // Writes are tried at once and go through the reactor only for what the socket did not take.
  error_code ec;
  if (!sock_.non_blocking()) sock_.non_blocking(true, ec);
}

void Connection::BytesArrived(std::size_t n) {
  in_.Commit(n);
  // The first request's window runs from the accept.
  if (kept_) StartRead(settings_->readTimeout);
}

void Connection::AwaitNextRequest() {
  kept_ = true;
  in_.Trim();
  StartRead(settings_->readTimeout);
}

Task<> Connection::Linger() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  writeActive_ = false;
  StartRead(kLinger);
  // What is drained is dropped: a large buffer (a long head) goes before the wait.
  in_.Consume(in_.Size());
  in_.Trim();
  while (true) {
    in_.Consume(in_.Size());
    const bool more = co_await ReadMore();
    if (!more) break;
  }
  in_.Consume(in_.Size());
  in_.Trim();
}

Task<> Connection::AnswerEarly(int status, std::string_view detail) {
  BeginAnswer(false);
  const std::string answer = EarlyAnswer(status, detail, HttpDate());
  BeforeWrite();
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(answer), kTok);
  if (!ec && !writeExpired_) co_await Linger();
}

Task<std::size_t> Connection::ReadHead(HeadScanner& scan) {
  while (true) {
    if (in_.Size() > kHeadLimit) {
      co_await AnswerEarly(431, {});
      co_return 0;
    }
    if (readExpired_) co_return 0;
    // Nothing buffered: the first bytes go into the small block.
    const std::span<char> room = in_.Size() == 0 ? in_.PrepareSmall() : in_.Prepare(kReadChunk);
    reading_ = true;
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(room.data(), room.size()), kTok);
    reading_ = false;
    if (readExpired_) co_return 0;
    if (ec == asio::error::eof && scan.Started()) {
      co_await AnswerEarly(400, {});
      co_return 0;
    }
    if (ec) co_return 0;
    in_.Commit(n);
    if (const std::size_t headLen = scan.Scan(in_.View()); headLen > 0) co_return headLen;
  }
}

Task<bool> Connection::ReadMore() {
  if (readExpired_ || !readActive_) co_return false;
  const std::span<char> room = in_.Prepare(kReadChunk);
  reading_ = true;
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(room.data(), room.size()), kTok);
  reading_ = false;
  if (ec || readExpired_) co_return false;
  in_.Commit(n);
  co_return true;
}

error_code Connection::WriteNow(WriteBuffers& b) {
  error_code ec;
  std::size_t n = sock_.write_some(b.Pending(), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec) return ec;
  std::size_t done = 0;
  while (done < b.n && n >= b.bufs[done].size()) n -= b.bufs[done++].size();
  if (done < b.n) b.bufs[done] += n;
  std::move(b.bufs.begin() + static_cast<std::ptrdiff_t>(done),
            b.bufs.begin() + static_cast<std::ptrdiff_t>(b.n), b.bufs.begin());
  b.n -= done;
  return ec;
}

void Connection::Arm() {
  Clock::time_point d = Clock::time_point::max();
  if (readActive_) d = std::min(d, readDeadline_);
  if (writeActive_) d = std::min(d, writeDeadline_);
  // A pending wait that ends no later than `d` stays: it finds nothing due, or less than
  // it was armed for, and arms again. So moving a deadline later costs nothing.
  if (d == Clock::time_point::max() || armed_ <= d) return;
  timer_.expires_at(d);  // completes a later pending wait as aborted
  armed_ = d;
  ++seq_;
  ++pendingWaits_;
  timer_.async_wait(TimerWake{this, seq_});
}

void Connection::OnTimer() {
  const auto now = Clock::now();
  if (writeActive_ && now >= writeDeadline_) {
    writeActive_ = false;
    readActive_ = false;
    writeExpired_ = true;
    Abort();
    return;
  }
  if (readActive_ && now >= readDeadline_) {
    readActive_ = false;
    readExpired_ = true;
    if (reading_) {
      error_code ec;
      sock_.cancel(ec);
    }
  }
  Arm();
}

void Connection::Abort() {
  error_code ec;
  sock_.close(ec);
  if (response_ != nullptr) response_->Abandon();
}

void Connection::Close() {
  readActive_ = writeActive_ = false;
  error_code ec;
  sock_.close(ec);
  timer_.cancel();
}

void Connection::Retire(std::unique_ptr<Connection> c) {
  c->Close();
  if (c->pendingWaits_ == 0) return;
  const Executor ex = c->timer_.get_executor();
  asio::post(ex, RetireStep{std::move(c)});
}

void Connection::RetireLater(std::unique_ptr<Connection> c) {
  c->Close();
  const Executor ex = c->sock_.get_executor();
  asio::post(ex, RetireStep{std::move(c)});
}

}  // namespace web::httpserver::internal
