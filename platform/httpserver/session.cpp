// The session of a connection: it reads request heads, answers them through the handler or
// the server's own answers, and between requests leaves the connection waiting idle without a
// coroutine.

#include "platform/httpserver/httpserver.hpp"
#include "platform/httpserver/internal/asio_internals.hpp"
#include "platform/httpserver/internal/conn.hpp"
#include "platform/httpserver/internal/connection.hpp"
#include "platform/httpserver/internal/faults.hpp"
#include "platform/httpserver/internal/head.hpp"
#include "platform/httpserver/internal/response.hpp"
#include "platform/httpserver/internal/status.hpp"
#include "platform/httpserver/internal/thread_memory.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <string>

#include <unistd.h>

namespace web::httpserver {

namespace internal {
namespace {

constexpr std::chrono::milliseconds kLinger{500};

// Drains input for a little while after shutting down the sending side, so the peer's
// stack does not discard the response because of unread data.
Task<> linger(Conn& c) {
  error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  c.writeActive = false;
  c.StartRead(kLinger);
  // What is drained is dropped: a large buffer (a long head) goes before the wait.
  c.in.Consume(c.in.Size());
  c.in.Trim();
  while (true) {
    c.in.Consume(c.in.Size());
    const bool more = co_await c.ReadMore();
    if (!more) break;
  }
  c.in.Consume(c.in.Size());
  c.in.Trim();
}

// The server's own answer to a request it cannot serve, after which the connection ends.
Task<> sendEarly(Conn& c, int status, std::string_view detail) {
  c.readActive = false;
  c.StartWrite(c.settings->writeTimeout);
  c.Arm();
  const std::string answer = EarlyAnswer(status, detail, HttpDate());
  c.BeforeWrite();
  auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(answer), kTok);
  if (!ec && !c.writeExpired) co_await linger(c);
}

// The parsed head and the response of one request. It lives outside the coroutine frame:
// a frame that large would bypass Asio's recycled frame memory, while this block is reused
// by the thread's next request.
struct RequestState {
  RequestState(Conn& c, std::string_view head) : ph(ParseHead(head)), response(c, ph) {}
  ~RequestState() {
    HeaderMemory::Give(response.Headers());
    HeaderMemory::Give(ph.req.header);
  }
  RequestState(const RequestState&) = delete;
  RequestState& operator=(const RequestState&) = delete;
  ParsedHead ph;
  Response response;

  static void* operator new(std::size_t size) { return BlockCache::Mine().Take(size); }
  static void operator delete(void* p) noexcept { BlockCache::Mine().Give(p); }
};

// Reads until `scan` finds the end of a request head, within the read window already
// started; 0 when the connection ends instead (after the early answer, if one is due).
Task<std::size_t> readHead(Conn& c, HeadScanner& scan) {
  while (true) {
    if (c.in.Size() > kHeadLimit) {
      co_await sendEarly(c, 431, {});
      co_return 0;
    }
    if (c.readExpired) co_return 0;
    // Nothing buffered: the first bytes go into the small block.
    const std::span<char> room = c.in.Size() == 0 ? c.in.PrepareSmall() : c.in.Prepare(kReadChunk);
    c.reading = true;
    auto [ec, n] = co_await c.sock.async_read_some(asio::buffer(room.data(), room.size()), kTok);
    c.reading = false;
    if (c.readExpired) co_return 0;
    if (ec == asio::error::eof && scan.Started()) {
      co_await sendEarly(c, 400, {});
      co_return 0;
    }
    if (ec) co_return 0;
    c.in.Commit(n);
    if (const std::size_t headLen = scan.Scan(c.in.View()); headLen > 0) co_return headLen;
  }
}

// Serves one request: its head (read further only when the buffer lacks its end), then the
// answer. True when the connection is kept for another request.
Task<bool> serveRequest(Conn& c) {
  HeadScanner scan;
  std::size_t headLen = scan.Scan(c.in.View());
  if (headLen == 0) headLen = co_await readHead(c, scan);
  if (headLen == 0) co_return false;
  if (headLen > kHeadLimit) {
    co_await sendEarly(c, 431, {});
    co_return false;
  }
  c.fresh = false;
  const std::string_view head = c.in.View().substr(scan.Skipped(), headLen - scan.Skipped());
  std::unique_ptr<RequestState> state = std::make_unique<RequestState>(c, head);
  c.in.Consume(headLen);
  ParsedHead& ph = state->ph;
  if (ph.status != 0 && ph.status != 417) {
    // The parsed head (a long target, maybe) is not kept while the answer goes out and the
    // input drains; the detail is static text.
    const int status = ph.status;
    const std::string_view detail = ph.detail;
    state.reset();
    co_await sendEarly(c, status, detail);
    co_return false;
  }
  c.StartWrite(c.settings->writeTimeout);
  if (ph.body == BodyKind::kNone || ph.bodyUnreadable) c.readActive = false;
  c.Arm();

  Response& r = state->response;
  c.response = &r;
  if (ph.status == 417) {
    r.AnswerExpectationFailed();
  } else if (ph.req.form == TargetForm::kAsterisk && ph.req.method == "OPTIONS") {
    r.AnswerWithoutHandler();
  } else {
    // The handler's task runs in this coroutine; a handler that throws before it returns
    // one fails the same way as one whose task throws.
    std::exception_ptr failure;
    try {
      Task<> task = c.settings->handler(r, ph.req);
      r.EnterHandler();
      co_await std::move(task);
    } catch (...) {
      failure = std::current_exception();
    }
    if (r.LeaveHandler(std::move(failure))) co_await asio::this_coro::reset_cancellation_state();
  }
  while (r.EarlyWriterBusy()) co_await r.WaitForEarlyWriter();
  co_await r.Finish();
  c.response = nullptr;
  c.writeActive = false;
  c.Arm();
  const bool completed = r.Completed() && !c.writeExpired;
  const bool keep = completed && r.AllowsReuse();
  // The client may still be sending only when the body was left unread, its framing was in
  // doubt or more input is here already; any other close (the client asked for it, HTTP/1.0,
  // the handler's choice) goes straight after the response.
  const bool mayBeSending = r.BodyLeftUnread() || ph.closeAfter || c.in.Size() > 0;
  if (completed && !keep && mayBeSending) co_await linger(c);
  co_return keep;
}

// Ends a connection. The state is freed once no timer completion can still reach it.
void retire(std::unique_ptr<Conn> c);

struct RetireLater {
  std::unique_ptr<Conn> c;
  void operator()() { retire(std::move(c)); }
};

void retire(std::unique_ptr<Conn> c) {
  c->Close();
  if (c->pendingWaits == 0) return;
  const Executor ex = c->timer.get_executor();
  asio::post(ex, RetireLater{std::move(c)});
}

// The bottom frame of a coroutine thread. A session is started as a thread of its own
// rather than through co_spawn, whose wrapper coroutine costs a dispatch on entry, a post
// on a leaving that never waited, work counting and a frame more, on every request of a
// kept connection.
using SessionTask = internal::ThreadTask;

SessionTask session(std::unique_ptr<Conn> c);

struct LaunchSession {
  std::unique_ptr<Conn> c;
  void operator()() {
    const asio::any_io_executor ex = c->sock.get_executor();
    // The connection's cancellation signal is the thread's parent slot.
    const asio::cancellation_slot slot = c->cancel.slot();
    internal::LaunchThread(session(std::move(c)), ex, slot);
  }
};

// Starts the session coroutine of `c` on its connection's I/O thread.
void startSession(std::unique_ptr<Conn> c) {
  const Executor ex = c->sock.get_executor();
  asio::dispatch(ex, LaunchSession{std::move(c)});
}

// A kept connection waits for its next request without a coroutine: only the state, the
// small input block, the pending read and the timer remain.
struct IdleWake {
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }

  std::unique_ptr<Conn> c;
  void operator()(error_code ec, std::size_t n) {
    c->reading = false;
    if (ec || c->readExpired) return retire(std::move(c));
    try {
      if (faults::Hit(faults::Point::kIdleWake)) throw std::bad_alloc();
      c->in.Commit(n);
      // A kept connection's request has its own window, from its first byte; the first
      // request's window runs from the accept.
      if (!c->fresh) c->StartRead(c->settings->readTimeout);
      startSession(std::move(c));
    } catch (...) {
      // What failed (memory, most likely) ends only this connection.
      if (c) retire(std::move(c));
    }
  }
};

// The first read of a connection just accepted: like the idle wait, it holds no coroutine
// until the first bytes are here.
struct FirstRead {
  std::unique_ptr<Conn> c;
  void operator()() {
    const std::span<char> room = c->in.PrepareSmall();
    c->reading = true;
    Conn& conn = *c;
    conn.sock.async_read_some(asio::buffer(room.data(), room.size()), IdleWake{std::move(c)});
  }
};

// Waits on the I/O thread of `c` for its first bytes.
void startFirstRead(std::unique_ptr<Conn> c) {
  const Executor ex = c->sock.get_executor();
  asio::dispatch(ex, FirstRead{std::move(c)});
}

// The idle wait, started once the thread has served what else was ready: a client that
// answers at once has sent its next request by then, which is read straight away and
// served without a trip through the reactor. Only a connection with nothing to read waits
// on the reactor's read.
struct GoIdle {
  std::unique_ptr<Conn> c;
  void operator()() {
    if (c->readExpired) return retire(std::move(c));
    const std::span<char> room = c->in.PrepareSmall();
    error_code ec;
    const std::size_t n = c->sock.read_some(asio::buffer(room.data(), room.size()), ec);
    if (!ec) {
      c->in.Commit(n);
      c->StartRead(c->settings->readTimeout);  // the request's own window, from its first byte
      return startSession(std::move(c));
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) return retire(std::move(c));
    c->reading = true;
    Conn& conn = *c;
    conn.sock.async_read_some(asio::buffer(room.data(), room.size()), IdleWake{std::move(c)});
  }
};

// Serves requests while they come back to back; goes idle or ends the connection. Nothing
// may escape it: an exception would leave the I/O thread's run loop.
SessionTask session(std::unique_ptr<Conn> owned) {
  Conn& c = *owned;
  while (true) {
    bool keep = false;
    try {
      keep = co_await serveRequest(c);
    } catch (...) {
      c.response = nullptr;  // what failed (memory, most likely) ends the connection
    }
    if (!keep) break;
    c.in.Trim();
    c.StartRead(c.settings->readTimeout);  // the next request's window
    if (c.in.Size() == 0) {
      // The idle wait. The coroutine's cancellation state lives in the signal's memory; an
      // idle connection keeps none. Nothing here waits again before the coroutine ends.
      c.cancel.slot().clear();
      asio::post(c.sock.get_executor(), GoIdle{std::move(owned)});
      co_return;
    }
    // Pipelined bytes are already here.
  }
  // The coroutine still refers to the connection's cancellation signal while it unwinds:
  // the state is freed later.
  c.Close();
  const Executor ex = c.sock.get_executor();
  asio::post(ex, RetireLater{std::move(owned)});
}

// Serves `sock` from its first bytes on, the first request's window starting now.
void serve(Socket sock, const ConnectionSettings& settings) {
  auto conn = std::make_unique<Conn>(std::move(sock), &settings);
  conn->StartRead(settings.readTimeout);
  startFirstRead(std::move(conn));
}

}  // namespace
}  // namespace internal

Error CheckWindows(const Options& options) {
  if (options.readTimeout.count() <= 0 || options.writeTimeout.count() <= 0) {
    return Error("read and write windows must be positive");
  }
  return Error();
}

Error ServeConnection(boost::asio::io_context& ctx, int fd, const ConnectionSettings& settings) {
  internal::error_code ec;
  // The connection code only reads, writes, waits and shuts down, which any stream socket does.
  internal::Socket sock(ctx.get_executor());
  if (sock.assign(internal::tcp::v4(), fd, ec); ec) {
    ::close(fd);
    return Error(ec.message());
  }
  internal::serve(std::move(sock), settings);
  return Error();
}

Error ServeAccepted(boost::asio::io_context& ctx, int fd, const boost::asio::ip::tcp& protocol,
                    const ConnectionSettings& settings) {
  internal::error_code ec;
  internal::Socket sock(ctx.get_executor());
  if (faults::Hit(faults::Point::kRegister)) {
    ec = internal::error_code(ENOSPC, boost::system::system_category());
  } else {
    sock.assign(protocol, fd, ec);
  }
  if (ec) {
    ::close(fd);
    return Error(ec.message());
  }
  internal::MarkAccepted(sock);
  internal::serve(std::move(sock), settings);
  return Error();
}

void OpenReactor(boost::asio::io_context& ctx) {
  const internal::Timer timer(ctx.get_executor());
  const internal::Socket socket(ctx.get_executor());
}

}  // namespace web::httpserver
