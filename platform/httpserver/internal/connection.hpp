#pragma once

// One connection: its socket, its input, and the one timer that serves its read and write
// windows. The session drives it through named transitions, and each transition decides
// which window runs from when; the response writer reaches it only through ResponsePort.
// Not part of the layer's public interface.

#include "platform/base/task.hpp"
#include "platform/httpserver/internal/faults.hpp"
#include "platform/httpserver/internal/head.hpp"
#include "platform/httpserver/internal/in_buffer.hpp"
#include "platform/httpserver/internal/settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace web::httpserver::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
using boost::system::error_code;

inline constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// The buffers of one write; those not yet written are at the front.
struct WriteBuffers {
  std::array<asio::const_buffer, 5> bufs;
  std::size_t n = 0;
  void Add(asio::const_buffer b) noexcept { bufs[n++] = b; }
  std::span<asio::const_buffer> Pending() noexcept { return {bufs.data(), n}; }
};

class Response;

// Owned by its session coroutine or, while it waits for bytes, by the pending read. The
// windows: the first request's read window runs from the accept; a kept connection's idle
// wait from the end of the answer, and its next request's read window from that request's
// first byte; the write window from the answer's start to its end, the read window going on
// meanwhile only while a request body is to be read. One timer serves every window: it is
// armed for the earliest open deadline, each arming with a new sequence number, so an expiry
// that belongs to an earlier arming is ignored.
class Connection {
 public:
  Connection(Socket s, const ConnectionSettings& settings);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ConnectionSettings& Settings() const noexcept { return *settings_; }
  FaultPlan* Faults() const noexcept { return settings_->faults.get(); }
  InBuffer& In() noexcept { return in_; }
  Executor GetExecutor() noexcept { return sock_.get_executor(); }
  // The slot of the signal that cancels a running handler's pending operation: the session
  // coroutine's parent slot.
  asio::cancellation_slot CancelSlot() noexcept { return cancel_.slot(); }

  // The transitions, in the order a connection goes through them.
  // Accepted: the first request's read window starts.
  void AwaitFirstRequest() { StartRead(settings_->readTimeout); }
  // `n` bytes came into the small block (the first read or the idle wait): a kept
  // connection's request gets a read window of its own, from its first byte.
  void BytesArrived(std::size_t n);
  // The server's own answer to a request it cannot serve (`status` with `detail`), within a
  // write window of its own and with the read window ended; then the connection lingers.
  Task<> AnswerEarly(int status, std::string_view detail);
  // `r` begins to answer: the write window starts, and the read window goes on only when
  // `bodyToRead` (a request body that may be read).
  void AnswerBegun(Response& r, bool bodyToRead) {
    response_ = &r;
    BeginAnswer(bodyToRead);
  }
  // The request body is read or given up on: the read window ends.
  void BodyDone() {
    readActive_ = false;
    Arm();
  }
  // The answer is written or abandoned: the write window ends.
  void AnswerEnded() {
    response_ = nullptr;
    writeActive_ = false;
    Arm();
  }
  // The response's state is gone without AnswerEnded (what failed ends the connection).
  void ResponseGone() noexcept { response_ = nullptr; }
  // Shuts the sending side down, then drains input for a little while (a window of its own),
  // so that the peer's stack does not discard the answer because of unread data.
  Task<> Linger();
  // The connection is kept: the idle wait, a read window for the next request, starts.
  void AwaitNextRequest();

  // Reads until `scan` finds the end of a request head, within the read window already
  // started; 0 when the connection ends instead (after the early answer, if one is due).
  Task<std::size_t> ReadHead(HeadScanner& scan);
  // Reads more input into In() within the read window; false when the window ended, the peer
  // closed or the read failed.
  Task<bool> ReadMore();
  // Reads what is there into the small block without waiting; the bytes are taken with
  // BytesArrived.
  std::size_t ReadNow(error_code& ec) {
    const std::span<char> room = in_.PrepareSmall();
    return sock_.read_some(asio::buffer(room.data(), room.size()), ec);
  }
  // Waits for bytes in the small block; `handler` gets the read's outcome and owns the
  // connection meanwhile (it is moved from after the wait has started).
  template <class Handler>
  void WaitForBytes(Handler&& handler) {
    const std::span<char> room = in_.PrepareSmall();
    reading_ = true;
    sock_.async_read_some(asio::buffer(room.data(), room.size()), std::forward<Handler>(handler));
  }
  // What WaitForBytes's handler calls first: false when the read failed or the read window
  // ended meanwhile.
  bool WaitSucceeded(const error_code& ec) noexcept {
    reading_ = false;
    return !ec && !readExpired_;
  }
  // Whether the read window ended before the wait for bytes began.
  bool ReadEnded() const noexcept { return readExpired_; }

  // Whether the write window ended.
  bool WriteEnded() const noexcept { return writeExpired_; }

  // Ends the connection as it stands: the socket is closed and a running response abandoned.
  void Abort();
  // Ends a connection; its state is freed once no timer completion can still reach it.
  static void Retire(std::unique_ptr<Connection> c);
  // Ends a connection whose session coroutine still refers to the cancellation signal while
  // it unwinds: the state is freed later.
  static void RetireLater(std::unique_ptr<Connection> c);

 private:
  friend class ResponsePort;
  struct TimerWake;
  struct RetireStep;

  void StartRead(Clock::duration d) {
    readDeadline_ = Clock::now() + d;
    readActive_ = true;
    readExpired_ = false;
    Arm();
  }
  void BeginAnswer(bool bodyToRead) {
    writeDeadline_ = Clock::now() + settings_->writeTimeout;
    writeActive_ = true;
    if (!bodyToRead) readActive_ = false;
    Arm();
  }
  void BeforeWrite() {
    if (writes_ == Writes::kOne) {
      error_code ec;
      sock_.set_option(tcp::no_delay(true), ec);
      writes_ = Writes::kNoDelay;
    } else if (writes_ == Writes::kNone) {
      writes_ = Writes::kOne;
    }
  }
  // Writes what the socket takes at once (its descriptor is non-blocking) and leaves the rest
  // in `b`: an answer that fits the send buffer needs no trip through the reactor.
  error_code WriteNow(WriteBuffers& b);
  void Arm();
  void OnTimer();
  // Closes the socket and ends the windows.
  void Close();

  Socket sock_;
  Timer timer_;
  // Bound to the session coroutine: emitted while that coroutine runs a handler, it cancels
  // the handler's pending operation.
  asio::cancellation_signal cancel_;
  InBuffer in_;
  const ConnectionSettings* settings_;
  Response* response_ = nullptr;  // the request whose handler runs, if any
  Clock::time_point readDeadline_{};
  Clock::time_point writeDeadline_{};
  Clock::time_point armed_ = Clock::time_point::max();  // expiry of the current wait
  std::uint32_t seq_ = 0;
  std::uint16_t pendingWaits_ = 0;
  bool readActive_ = false;
  bool writeActive_ = false;
  bool readExpired_ = false;
  bool writeExpired_ = false;
  bool reading_ = false;  // a read or readiness wait is outstanding
  bool kept_ = false;     // a request has been answered and the connection kept
  // Nagle's algorithm holds back a write only while an earlier one is unacknowledged: it is
  // switched off before the connection's second write, so that a one-write connection spends
  // no call on it.
  enum class Writes : std::uint8_t { kNone, kOne, kNoDelay } writes_ = Writes::kNone;
};

// What a response reaches of its connection: its executor, its writes, the end of the
// request body it drains, and the ends of the connection or of the running handler. The
// windows stay the connection's.
class ResponsePort {
 public:
  explicit ResponsePort(Connection& c) noexcept : c_(&c) {}

  Executor GetExecutor() noexcept { return c_->GetExecutor(); }
  // Writes what the socket takes at once, leaving the rest in `b`.
  error_code WriteNow(WriteBuffers& b) {
    c_->BeforeWrite();
    return c_->WriteNow(b);
  }
  // Writes the rest of `b`; yields the error and the count.
  auto WriteRest(WriteBuffers& b) { return asio::async_write(c_->sock_, b.Pending(), kTok); }

  // The request body, to be drained: the input, more of it, and the end of reading.
  InBuffer& In() noexcept { return c_->in_; }
  Task<bool> ReadMore() { return c_->ReadMore(); }
  void BodyDone() { c_->BodyDone(); }

  // Cancels the handler's pending operation.
  void CancelHandler() { c_->cancel_.emit(asio::cancellation_type::terminal); }
  void Abort() { c_->Abort(); }
  FaultPlan* Faults() const noexcept { return c_->Faults(); }

 private:
  Connection* c_;
};

}  // namespace web::httpserver::internal
