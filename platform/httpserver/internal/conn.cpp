#include "platform/httpserver/internal/conn.hpp"

#include "platform/httpserver/internal/response.hpp"
#include "platform/httpserver/internal/thread_memory.hpp"

#include <boost/asio/buffer.hpp>

namespace web::httpserver::internal {

namespace {

// The expiry of one arming of a connection's timer.
struct TimerWake {
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }

  Conn* c;
  std::uint32_t seq;
  void operator()(error_code ec) const {
    --c->pendingWaits;
    if (ec || seq != c->seq) return;
    c->armed = Clock::time_point::max();
    try {
      c->OnTimer();
    } catch (...) {
      // What failed ends this connection: its session sees the socket closed.
      error_code closeErr;
      c->sock.close(closeErr);
    }
  }
};

}  // namespace

void Conn::Arm() {
  Clock::time_point d = Clock::time_point::max();
  if (readActive) d = std::min(d, readDeadline);
  if (writeActive) d = std::min(d, writeDeadline);
  // A pending wait that ends no later than `d` stays: it finds nothing due, or less than
  // it was armed for, and arms again. So moving a deadline later costs nothing.
  if (d == Clock::time_point::max() || armed <= d) return;
  timer.expires_at(d);  // completes a later pending wait as aborted
  armed = d;
  ++seq;
  ++pendingWaits;
  timer.async_wait(TimerWake{this, seq});
}

void Conn::OnTimer() {
  const auto now = Clock::now();
  if (writeActive && now >= writeDeadline) {
    writeActive = false;
    readActive = false;
    writeExpired = true;
    Abort();
    return;
  }
  if (readActive && now >= readDeadline) {
    readActive = false;
    readExpired = true;
    if (reading) {
      error_code ec;
      sock.cancel(ec);
    }
  }
  Arm();
}

void Conn::Abort() {
  error_code ec;
  sock.close(ec);
  if (response != nullptr) response->Abandon();
}

void Conn::Close() {
  readActive = writeActive = false;
  error_code ec;
  sock.close(ec);
  timer.cancel();
}

Task<bool> Conn::ReadMore() {
  if (readExpired || !readActive) co_return false;
  const std::span<char> room = in.Prepare(kReadChunk);
  reading = true;
  auto [ec, n] = co_await sock.async_read_some(asio::buffer(room.data(), room.size()), kTok);
  reading = false;
  if (ec || readExpired) co_return false;
  in.Commit(n);
  co_return true;
}

}  // namespace web::httpserver::internal
