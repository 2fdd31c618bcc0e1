// The session of a connection: it reads request heads, answers them through the handler or
// the server's own answers, and between requests leaves the connection waiting idle without a
// coroutine.

#include "platform/httpserver/httpserver.hpp"
#include "platform/httpserver/internal/asio_internals.hpp"
#include "platform/httpserver/internal/connection.hpp"
#include "platform/httpserver/internal/faults.hpp"
#include "platform/httpserver/internal/head.hpp"
#include "platform/httpserver/internal/response.hpp"
#include "platform/httpserver/internal/session.hpp"
#include "platform/httpserver/internal/thread_memory.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <exception>
#include <memory>
#include <new>

#include <unistd.h>

namespace web::httpserver::internal {

namespace {

// The parsed head and the response of one request. It lives outside the coroutine frame:
// a frame that large would bypass Asio's recycled frame memory, while this block is reused
// by the thread's next request.
struct RequestState {
  RequestState(Connection& c, std::string_view head) : ph(ParseHead(head)), response(ResponsePort(c), ph) {}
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

// Serves one request: its head (read further only when the buffer lacks its end), then the
// answer. True when the connection is kept for another request.
Task<bool> serveRequest(Connection& c) {
  HeadScanner scan;
  std::size_t headLen = scan.Scan(c.In().View());
  if (headLen == 0) headLen = co_await c.ReadHead(scan);
  if (headLen == 0) co_return false;
  if (headLen > kHeadLimit) {
    co_await c.AnswerEarly(431, {});
    co_return false;
  }
  const std::string_view head = c.In().View().substr(scan.Skipped(), headLen - scan.Skipped());
  std::unique_ptr<RequestState> state = std::make_unique<RequestState>(c, head);
  c.In().Consume(headLen);
  ParsedHead& ph = state->ph;
  if (ph.status != 0 && ph.status != 417) {
    // The parsed head (a long target, maybe) is not kept while the answer goes out and the
    // input drains; the detail is static text.
    const int status = ph.status;
    const std::string_view detail = ph.detail;
    state.reset();
    co_await c.AnswerEarly(status, detail);
    co_return false;
  }
  Response& r = state->response;
  c.AnswerBegun(r, ph.body != BodyKind::kNone && !ph.bodyUnreadable);
  if (!r.AnswerWithoutHandler()) {
    // The handler's task runs in this coroutine; a handler that throws before it returns
    // one fails the same way as one whose task throws.
    std::exception_ptr failure;
    try {
      Task<> task = c.Settings().handler(r, ph.req);
      r.EnterHandler();
      co_await std::move(task);
    } catch (...) {
      failure = std::current_exception();
    }
    if (r.LeaveHandler(std::move(failure))) co_await asio::this_coro::reset_cancellation_state();
  }
  while (r.EarlyWriterBusy()) co_await r.WaitForEarlyWriter();
  co_await r.Finish();
  c.AnswerEnded();
  const bool completed = r.Completed() && !c.WriteEnded();
  const bool keep = completed && r.AllowsReuse();
  // The client may still be sending only when the body was left unread, its framing was in
  // doubt or more input is here already; any other close (the client asked for it, HTTP/1.0,
  // the handler's choice) goes straight after the response.
  const bool mayBeSending = r.BodyLeftUnread() || ph.closeAfter || c.In().Size() > 0;
  if (completed && !keep && mayBeSending) co_await c.Linger();
  co_return keep;
}

// The bottom frame of a coroutine thread. A session is started as a thread of its own
// rather than through co_spawn, whose wrapper coroutine costs a dispatch on entry, a post
// on a leaving that never waited, work counting and a frame more, on every request of a
// kept connection.
using SessionTask = ThreadTask;

SessionTask session(std::unique_ptr<Connection> c);

struct LaunchSession {
  std::unique_ptr<Connection> c;
  void operator()() {
    const asio::any_io_executor ex = c->GetExecutor();
    // The connection's cancellation signal is the thread's parent slot.
    const asio::cancellation_slot slot = c->CancelSlot();
    LaunchThread(session(std::move(c)), ex, slot);
  }
};

// Starts the session coroutine of `c` on its connection's I/O thread.
void startSession(std::unique_ptr<Connection> c) {
  const Executor ex = c->GetExecutor();
  asio::dispatch(ex, LaunchSession{std::move(c)});
}

// The end of the first read or of the idle wait: a kept connection waits for its next
// request without a coroutine, so only the state, the small input block, the pending read
// and the timer remain.
struct IdleWake {
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }

  std::unique_ptr<Connection> c;
  void operator()(error_code ec, std::size_t n) {
    if (!c->WaitSucceeded(ec)) return Connection::Retire(std::move(c));
    try {
      if (Fails(c->Faults(), FaultPlan::Point::kIdleWake)) throw std::bad_alloc();
      c->BytesArrived(n);
      startSession(std::move(c));
    } catch (...) {
      // What failed (memory, most likely) ends only this connection.
      if (c) Connection::Retire(std::move(c));
    }
  }
};

// The first read of a connection just accepted: like the idle wait, it holds no coroutine
// until the first bytes are here.
struct FirstRead {
  std::unique_ptr<Connection> c;
  void operator()() {
    Connection& conn = *c;
    conn.WaitForBytes(IdleWake{std::move(c)});
  }
};

// The idle wait, started once the thread has served what else was ready: a client that
// answers at once has sent its next request by then, which is read straight away and
// served without a trip through the reactor. Only a connection with nothing to read waits
// on the reactor's read.
struct IdleWait {
  std::unique_ptr<Connection> c;
  void operator()() {
    if (c->ReadEnded()) return Connection::Retire(std::move(c));
    error_code ec;
    const std::size_t n = c->ReadNow(ec);
    if (!ec) {
      c->BytesArrived(n);
      return startSession(std::move(c));
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      return Connection::Retire(std::move(c));
    }
    Connection& conn = *c;
    conn.WaitForBytes(IdleWake{std::move(c)});
  }
};

// Serves requests while they come back to back; goes idle or ends the connection. Nothing
// may escape it: an exception would leave the I/O thread's run loop.
SessionTask session(std::unique_ptr<Connection> owned) {
  Connection& c = *owned;
  while (true) {
    bool keep = false;
    try {
      keep = co_await serveRequest(c);
    } catch (...) {
      c.ResponseGone();  // what failed (memory, most likely) ends the connection
    }
    if (!keep) break;
    c.AwaitNextRequest();
    if (c.In().Size() == 0) {
      // The idle wait. The coroutine's cancellation state lives in the signal's memory; an
      // idle connection keeps none. Nothing here waits again before the coroutine ends.
      c.CancelSlot().clear();
      asio::post(c.GetExecutor(), IdleWait{std::move(owned)});
      co_return;
    }
    // Pipelined bytes are already here.
  }
  Connection::RetireLater(std::move(owned));
}

// Serves `sock` from its first bytes on, the first request's window starting now.
void serve(Socket sock, const ConnectionSettings& settings) {
  auto conn = std::make_unique<Connection>(std::move(sock), settings);
  conn->AwaitFirstRequest();
  const Executor ex = conn->GetExecutor();
  asio::dispatch(ex, FirstRead{std::move(conn)});
}

}  // namespace

Error CheckWindows(const Options& options) {
  if (options.readTimeout.count() <= 0 || options.writeTimeout.count() <= 0) {
    return Error("read and write windows must be positive");
  }
  return Error();
}

Error ServeConnection(asio::io_context& ctx, int fd, const ConnectionSettings& settings) {
  error_code ec;
  // The connection code only reads, writes, waits and shuts down, which any stream socket does.
  Socket sock(ctx.get_executor());
  if (sock.assign(tcp::v4(), fd, ec); ec) {
    ::close(fd);
    return Error(ec.message());
  }
  serve(std::move(sock), settings);
  return Error();
}

Error ServeAccepted(asio::io_context& ctx, int fd, const tcp& protocol, const ConnectionSettings& settings) {
  error_code ec;
  Socket sock(ctx.get_executor());
  if (Fails(settings.faults.get(), FaultPlan::Point::kRegister)) {
    ec = error_code(ENOSPC, boost::system::system_category());
  } else {
    sock.assign(protocol, fd, ec);
  }
  if (ec) {
    ::close(fd);
    return Error(ec.message());
  }
  MarkAccepted(sock);
  serve(std::move(sock), settings);
  return Error();
}

void OpenReactor(asio::io_context& ctx) {
  const Timer timer(ctx.get_executor());
  const Socket socket(ctx.get_executor());
}

}  // namespace web::httpserver::internal
