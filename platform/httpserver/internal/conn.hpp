#pragma once

// One connection's state: its socket, the input received and not yet consumed, and the one
// timer that serves its read and write windows. Shared by the response writer and the session.

#include "platform/base/task.hpp"
#include "platform/httpserver/internal/connection.hpp"
#include "platform/httpserver/internal/head.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace web::httpserver::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
using boost::system::error_code;

inline constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kReadChunk = 16 * 1024;
// What a connection holds while it waits for a request; a read op that stays pending (unlike
// a readiness wait) costs Asio no epoll_ctl, so the wait is a read into this block.
inline constexpr std::size_t kSmallRead = 192;

// The connection's input: bytes received and not yet consumed. While the connection waits
// idle with nothing buffered it keeps only a small block: the next request head is read
// into it (a typical head fits), and it grows when a head or body needs more.
class InBuffer {
 public:
  std::string_view View() const noexcept { return {data_.get() + beg_, end_ - beg_}; }
  std::size_t Size() const noexcept { return end_ - beg_; }
  void Consume(std::size_t n) noexcept {
    beg_ += n;
    if (beg_ == end_) beg_ = end_ = 0;
  }
  // Room for at least `want` more bytes.
  std::span<char> Prepare(std::size_t want) {
    if (cap_ - end_ < want && beg_ > 0) {
      std::memmove(data_.get(), data_.get() + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    }
    if (cap_ - end_ < want) {
      // Doubling stops at what the longest head needs, so a head near the limit is held once.
      const std::size_t cap = std::max(std::min(cap_ * 2, kHeadLimit + kReadChunk), end_ + want);
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      if (end_ > 0) std::memcpy(bigger.get(), data_.get(), end_);
      data_ = std::move(bigger);
      cap_ = cap;
    }
    return {data_.get() + end_, cap_ - end_};
  }
  // Room for the first bytes of a request when nothing is buffered: the small block.
  std::span<char> PrepareSmall() {
    if (cap_ == 0) {
      data_ = std::make_unique_for_overwrite<char[]>(kSmallRead);
      cap_ = kSmallRead;
    }
    return {data_.get() + end_, cap_ - end_};
  }
  void Commit(std::size_t n) noexcept { end_ += n; }
  // With nothing buffered, goes back to the small block; shrinks a large, mostly empty buffer.
  void Trim() {
    if (beg_ == end_) {
      beg_ = end_ = 0;
      if (cap_ != kSmallRead) {
        data_.reset();
        cap_ = 0;
      }
    } else if (cap_ > 4 * kReadChunk && Size() <= kReadChunk) {
      auto smaller = std::make_unique_for_overwrite<char[]>(kReadChunk);
      std::memcpy(smaller.get(), data_.get() + beg_, Size());
      end_ = Size();
      beg_ = 0;
      data_ = std::move(smaller);
      cap_ = kReadChunk;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
  std::size_t beg_ = 0;
  std::size_t end_ = 0;
};

class Response;

// One connection's state, owned by its session coroutine or, while the connection waits
// idle, by the readiness wait. One timer serves every
// window: it is armed for the earliest open deadline, each arming with a new sequence
// number, so an expiry that belongs to an earlier arming is ignored.
struct Conn {
  Conn(Socket s, const ConnectionSettings* st)
      : sock(std::move(s)), timer(sock.get_executor()), settings(st) {
    // Writes are tried at once and go through the reactor only for what the socket did not take.
    error_code ec;
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
  }

  Socket sock;
  Timer timer;
  // Bound to the session coroutine: emitted while that coroutine runs a handler, it cancels
  // the handler's pending operation.
  asio::cancellation_signal cancel;
  InBuffer in;
  const ConnectionSettings* settings;
  Response* response = nullptr;  // the request whose handler runs, if any
  Clock::time_point readDeadline{};
  Clock::time_point writeDeadline{};
  Clock::time_point armed = Clock::time_point::max();  // expiry of the current wait
  std::uint32_t seq = 0;
  std::uint16_t pendingWaits = 0;
  bool readActive = false;
  bool writeActive = false;
  bool readExpired = false;
  bool writeExpired = false;
  bool reading = false;  // a read or readiness wait is outstanding
  bool fresh = true;     // no request head has been read yet
  // Nagle's algorithm holds back a write only while an earlier one is unacknowledged: it is
  // switched off before the connection's second write, so that a one-write connection spends
  // no call on it.
  enum class Writes : std::uint8_t { kNone, kOne, kNoDelay } writes = Writes::kNone;

  void StartRead(Clock::duration d) {
    readDeadline = Clock::now() + d;
    readActive = true;
    readExpired = false;
    Arm();
  }
  void StopRead() {
    readActive = false;
    Arm();
  }
  void StartWrite(Clock::duration d) {
    writeDeadline = Clock::now() + d;
    writeActive = true;
  }
  void BeforeWrite() {
    if (writes == Writes::kOne) {
      error_code ec;
      sock.set_option(tcp::no_delay(true), ec);
      writes = Writes::kNoDelay;
    } else if (writes == Writes::kNone) {
      writes = Writes::kOne;
    }
  }
  void Arm();
  void OnTimer();
  // Ends the connection as it stands: the socket is closed and a running response abandoned.
  void Abort();
  // Closes the socket and ends the windows; the state may be freed once no timer completion
  // can still reach it (`pendingWaits` is 0).
  void Close();
  // Reads more input into `in` within the read window; false when the window ended, the peer
  // closed or the read failed.
  Task<bool> ReadMore();
};

}  // namespace web::httpserver::internal
