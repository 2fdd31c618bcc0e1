#include "platform/pgclient/pgclient.hpp"
#include "platform/pgclient/internal/protocol.hpp"
#include "platform/pgclient/internal/scram.hpp"
#include "platform/pgclient/secret.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/mman.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace web::pgclient {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// With this token an operation returns its error code as a value instead of throwing, so each
// caller has to look at the code it gets.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kInitialBuffer = 16 * 1024;
// A buffer that a statement has grown beyond this size is set back to kInitialBuffer once the
// statement is over.
constexpr std::size_t kKeptBuffer = 1 << 20;
// The SCRAM key derivation runs this many iterations (about a millisecond) at a time before
// the thread's other work gets its turn.
constexpr int kDerivationSlice = 2048;
// How long a CancelRequest may take before it is given up.
constexpr auto kCancelTimeout = std::chrono::seconds(2);

constexpr std::string_view kEncodingChanged =
    "the database session's client_encoding is no longer UTF8, the only encoding this client "
    "reads";

// The transaction status a ReadyForQuery body may carry: idle, in a transaction, failed.
bool validReady(std::string_view body) {
  // The size is tested first, so body[0] is read only when it exists.
  return body.size() == 1 && (body[0] == txstatus::kIdle || body[0] == txstatus::kInTransaction ||
                              body[0] == txstatus::kFailed);
}

bool cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

std::string hostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  // A colon marks an IPv6 address, which needs brackets to keep it apart from the port: "::1" with
  // 5432 becomes "[::1]:5432".
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

std::string endpointText(const tcp::endpoint& ep) {
  return hostPort(ep.address().to_string(), ep.port());
}

// The resolver ignores per-operation cancellation; this wrapper turns a cancellation
// signal into resolver.cancel(), which completes the pending resolve with operation_aborted.
template <class Token>
auto asyncResolve(tcp::resolver& resolver, std::string host, std::string service, Token&& token) {
  // The handlers refer to `resolver` without owning it, so it must outlive the operation; Login's
  // hold on the session sees to that.
  return asio::async_initiate<Token, void(error_code, tcp::resolver::results_type)>(
      [&resolver](auto handler, std::string host, std::string service) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
        }
        resolver.async_resolve(
            host, service,
            [handler = std::move(handler)](const error_code& ec,
                                           tcp::resolver::results_type results) mutable {
              auto slot = asio::get_associated_cancellation_slot(handler);
              // Cleared before the handler runs, because the same slot may serve the coroutine's
              // next operation and a later signal must not reach this resolver through it.
              if (slot.is_connected()) slot.clear();
              std::move(handler)(ec, std::move(results));
            });
      },
      token, std::move(host), std::move(service));
}

}  // namespace

namespace detail {

// Held by shared_ptr: the Connection owns it and a running Query holds a second reference, so a
// Close in the middle of a statement leaves the memory valid. A Deadline holds only a weak one.
struct Session {
  explicit Session(const asio::any_io_executor& ex) : socket(ex), resolver(ex) {}

  tcp::socket socket;
  tcp::resolver resolver;
  std::string buffer;  // received bytes are [start, end)
  // start <= end <= buffer.size() holds throughout; the bytes from `end` on are room for the next
  // read.
  std::size_t start = 0;
  std::size_t end = 0;
  bool idle = false;      // logged in and between statements
  bool timedOut = false;  // the connect deadline of the current attempt passed
  // Raised by each Arm and Disarm. A timer handler acts only if the number it captured is still
  // the current one.
  std::uint64_t deadlineRound = 0;
  // What a CancelRequest needs: the server's address and the key from BackendKeyData.
  tcp::endpoint peer{};
  std::uint32_t backendPid = 0;
  std::uint32_t backendKey = 0;
  bool haveKey = false;
  bool running = false;  // a statement was sent and the server may still be working on it
};

}  // namespace detail

namespace {

using State = detail::Session;

// One CancelRequest on a connection of its own: the server reads it, passes it on and
// closes; the call owns itself through its handlers and ends within kCancelTimeout. It also
// holds the cancelled session's socket open until then: a pooler forgets the cancel key of a
// client that has gone, and would drop a request that came after the close.
struct CancelCall {
  CancelCall(const asio::any_io_executor& ex, tcp::socket session)
      : socket(ex), timer(ex), cancelled(std::move(session)) {}
  tcp::socket socket;
  asio::steady_timer timer;
  tcp::socket cancelled;
  std::array<unsigned char, 16> packet{};
  char sink = 0;
};

// Writes the most significant byte first, so 16 becomes 0, 0, 0, 16.
void putBe32(unsigned char* at, std::uint32_t v) {
  at[0] = static_cast<unsigned char>(v >> 24);
  at[1] = static_cast<unsigned char>(v >> 16);
  at[2] = static_cast<unsigned char>(v >> 8);
  at[3] = static_cast<unsigned char>(v);
}

// Takes the session's socket over; it is closed once the request has been delivered or given
// up. False when the call could not start (the socket is then still the session's).
bool sendCancel(State& s) noexcept {
  try {
    const asio::any_io_executor ex = s.socket.get_executor();
    auto call = std::make_shared<CancelCall>(ex, tcp::socket(ex));
    putBe32(call->packet.data(), 16);
    putBe32(call->packet.data() + 4, kCancelRequestCode);
    putBe32(call->packet.data() + 8, s.backendPid);
    putBe32(call->packet.data() + 12, s.backendKey);
    const auto finish = [](CancelCall& c) {
      error_code ignored;
      c.timer.cancel();
      c.socket.close(ignored);
      c.cancelled.close(ignored);
    };
    call->timer.expires_after(kCancelTimeout);
    call->timer.async_wait([call](const error_code& ec) {
      error_code ignored;
      if (!ec) call->socket.close(ignored);  // the pending step then finishes the call
    });
    call->socket.async_connect(s.peer, [call, finish](const error_code& ec) {
      if (ec) return finish(*call);
      asio::async_write(call->socket, asio::buffer(call->packet),
                        [call, finish](const error_code& writeEc, std::size_t) {
                          if (writeEc) return finish(*call);
                          // The server closes the connection once it has the request.
                          call->socket.async_read_some(
                              asio::buffer(&call->sink, 1),
                              [call, finish](const error_code&, std::size_t) { finish(*call); });
                        });
    });
    // Nothing may still be pending on the session's socket when it changes hands.
    error_code ignored;
    s.socket.cancel(ignored);
    call->cancelled = std::move(s.socket);
    return true;
  } catch (...) {
    // Without memory for the request the statement runs on; the session is closed anyway.
    return false;
  }
}

void closeSocket(State& s) noexcept {
  error_code ignored;
  if (s.socket.is_open()) {
    // A statement the server may still be running goes on for nobody unless cancelled.
    if (s.running && s.haveKey && sendCancel(s)) {
      s.idle = false;
      s.running = false;
      s.resolver.cancel();
      return;
    }
    if (s.idle) {
      // Best effort and never waiting: a full send buffer or a dead peer just skips it.
      (void)::send(s.socket.native_handle(), kTerminate.data(), kTerminate.size(),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    s.socket.close(ignored);
  }
  s.idle = false;
  s.running = false;
  s.resolver.cancel();
}

// The connect timeout of one attempt: on expiry the pending operation is cancelled and
// `timedOut` set. Rounds keep a late expiry from touching a later attempt.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::weak_ptr<State> state, std::chrono::seconds limit)
      : timer_(ex), state_(std::move(state)), limit_(limit) {}
  ~Deadline() { Disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Arm() {
    const std::shared_ptr<State> s = state_.lock();
    if (!s) return;
    // A timeout left over from the previous address would otherwise make `stopped` refuse the next
    // one before it began.
    s->timedOut = false;
    const std::uint64_t round = ++s->deadlineRound;
    // Zero or a negative limit means no timeout. The round has been raised all the same, so an
    // older expiry stays without effect.
    if (limit_.count() <= 0) return;
    timer_.expires_after(limit_);
    // Captures the weak pointer and the round but not `this`, because the handler can still run
    // after the Deadline is destroyed.
    timer_.async_wait([weak = state_, round](const error_code& ec) {
      if (ec) return;
      const std::shared_ptr<State> st = weak.lock();
      if (!st || st->deadlineRound != round) return;
      // Set before the cancellations below: the pending operation then ends with
      // operation_aborted, and this flag is how `transport` tells a timeout from a cancellation by
      // the caller.
      st->timedOut = true;
      error_code ignored;
      st->socket.cancel(ignored);
      st->resolver.cancel();
    });
  }

  void Disarm() {
    // Cancelling the timer cannot call back an expiry that is already queued with success. The new
    // round number makes such a handler return without touching the session.
    if (const std::shared_ptr<State> s = state_.lock()) ++s->deadlineRound;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::weak_ptr<State> state_;
  std::chrono::seconds limit_;
};

// Whether the next operation must not start: the caller cancelled or the deadline passed
// while a completion was already on its way.
bool stopped(const State& s, const asio::cancellation_state& cs) {
  return cancelled(cs) || s.timedOut;
}

// At most one of `ec` and `err` is set, and `message` counts only when neither is.
struct Read {
  Message message{};  // valid until the next read
  error_code ec{};    // transport failure
  Error err{};        // framing fault
};

// Reads until at least `need` bytes are buffered from s.start. The buffer grows by doubling,
// to at most `need`, so that its size follows the bytes that came, not a length a header
// claims.
Task<error_code> fill(State& s, std::size_t need, asio::cancellation_state cs) {
  while (s.end - s.start < need) {
    if (s.end == s.buffer.size()) {
      if (s.start > 0) {
        std::memmove(s.buffer.data(), s.buffer.data() + s.start, s.end - s.start);
        s.end -= s.start;
        s.start = 0;
      }
      if (s.end == s.buffer.size()) {
        s.buffer.resize(std::min(need, std::max(2 * s.buffer.size(), kInitialBuffer)));
      }
    }
    if (stopped(s, cs)) co_return asio::error::operation_aborted;
    auto [ec, n] = co_await s.socket.async_read_some(
        asio::buffer(s.buffer.data() + s.end, s.buffer.size() - s.end), kUse);
    if (ec) co_return ec;
    s.end += n;
  }
  co_return error_code{};
}

std::string_view buffered(const State& s) {
  return std::string_view(s.buffer).substr(s.start, s.end - s.start);
}

// The next message's type and its size, header included, once the header has come; the
// message itself is still in the buffer.
struct Head {
  char type = 0;
  std::size_t size = 0;
  error_code ec{};  // transport failure
  Error err{};      // framing fault
};

Task<Head> readHead(State& s, asio::cancellation_state cs) {
  if (s.start == s.end) s.start = s.end = 0;  // the previous message is no longer in use
  if (const error_code ec = co_await fill(s, 5, cs)) co_return Head{.ec = ec};
  const Frame frame = FrameMessage(buffered(s));
  if (frame.status == FrameStatus::kInvalid) co_return Head{.err = frame.err};
  co_return Head{.type = s.buffer[s.start], .size = frame.size};
}

// The whole message whose head came, in the buffer until the next read.
Task<Read> readBody(State& s, const Head& head, asio::cancellation_state cs) {
  if (const error_code ec = co_await fill(s, head.size, cs)) co_return Read{.ec = ec};
  const Frame frame = FrameMessage(buffered(s));
  s.start += frame.size;
  co_return Read{.message = frame.message};
}

Task<Read> readMessage(State& s, asio::cancellation_state cs) {
  const Head head = co_await readHead(s, cs);
  if (head.ec || head.err) co_return Read{.ec = head.ec, .err = head.err};
  co_return co_await readBody(s, head, cs);
}

}  // namespace

// Reads one DataRow into a Rows, value by value, straight from the socket: a value that fits
// the buffer is copied out of it; a longer one goes past the buffer into blocks allocated as
// its bytes come, joined once all are in. Nothing is allocated for a length before its bytes
// arrive beyond one block, and the message is never held whole.
struct RowReader {
  struct Outcome {
    error_code ec{};  // transport failure
    Error err{};      // a malformed row, or the lease's refusal
  };

  static Task<Outcome> Read(State& s, std::size_t size, Rows& rows, ByteLease* lease,
                            asio::cancellation_state cs) {
    const auto malformed = [] { return Outcome{.err = ProtocolError("malformed DataRow")}; };
    s.start += 5;
    std::size_t left = size - 5;  // bytes of the body not read yet
    if (left < 2) {
      co_return Outcome{.err = ProtocolError("a row whose column count differs from its description")};
    }
    if (const error_code ec = co_await fill(s, 2, cs)) co_return Outcome{.ec = ec};
    Cursor head(buffered(s).substr(0, 2));
    const std::int16_t count = head.Int16();
    s.start += 2;
    left -= 2;
    if (count < 0 || static_cast<std::size_t>(count) != rows.names_.size()) {
      co_return Outcome{.err = ProtocolError("a row whose column count differs from its description")};
    }
    for (std::int16_t k = 0; k < count; ++k) {
      if (left < 4) co_return malformed();
      if (const error_code ec = co_await fill(s, 4, cs)) co_return Outcome{.ec = ec};
      Cursor cur(buffered(s).substr(0, 4));
      const std::int32_t length = cur.Int32();
      s.start += 4;
      left -= 4;
      if (length < kNullLength) co_return malformed();
      const std::size_t bytes = length == kNullLength ? 0 : static_cast<std::size_t>(length);
      if (bytes > left) co_return malformed();
      if (lease != nullptr) {
        if (Error err = lease->Take(bytes + sizeof(Rows::Cell))) co_return Outcome{.err = err};
      }
      Rows::Cell cell{.value = {}, .null = length == kNullLength};
      if (bytes <= s.buffer.size()) {
        if (const error_code ec = co_await fill(s, bytes, cs)) co_return Outcome{.ec = ec};
        cell.value.assign(s.buffer.data() + s.start, bytes);
        s.start += bytes;
      } else if (const error_code ec = co_await readLong(s, bytes, cell.value, cs)) {
        co_return Outcome{.ec = ec};
      }
      left -= bytes;
      rows.Append(std::move(cell));
    }
    if (left != 0) co_return malformed();
    ++rows.rowCount_;
    co_return Outcome{};
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;

  // A block of a long value, mapped by itself rather than taken from the allocator, which
  // may keep freed blocks in its heap: unmapped, a block's memory is the system's again.
  class Block {
   public:
    explicit Block(std::size_t size) : size_(size) {
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      data_ = static_cast<char*>(p);
    }
    ~Block() { Release(); }
    Block(Block&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
    Block& operator=(Block&&) = delete;
    char* Data() const noexcept { return data_; }
    void Release() noexcept {
      if (data_ != nullptr) ::munmap(data_, size_);
      data_ = nullptr;
    }

   private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
  };

  static Task<error_code> readLong(State& s, std::size_t length, std::string& out,
                                   asio::cancellation_state cs) {
    std::vector<Block> blocks;
    std::size_t got = 0;
    while (got < length) {
      const std::size_t size = std::min(kBlock, length - got);
      blocks.emplace_back(size);
      char* block = blocks.back().Data();
      std::size_t filled = std::min(size, s.end - s.start);
      std::memcpy(block, s.buffer.data() + s.start, filled);
      s.start += filled;
      while (filled < size) {
        if (stopped(s, cs)) co_return asio::error::operation_aborted;
        auto [ec, n] = co_await s.socket.async_read_some(
            asio::buffer(block + filled, size - filled), kUse);
        if (ec) co_return ec;
        filled += n;
      }
      got += size;
    }
    // All bytes are in: the value's own memory is taken now and filled block by block, each
    // block freed once copied, so that the two copies never coexist in full.
    out.resize_and_overwrite(length, [&blocks](char* p, std::size_t n) {
      std::size_t at = 0;
      for (Block& b : blocks) {
        const std::size_t size = std::min(kBlock, n - at);
        std::memcpy(p + at, b.Data(), size);
        b.Release();
        at += size;
      }
      return n;
    });
    co_return error_code{};
  }
};

namespace {

// `bytes` is taken by value so that the coroutine's frame owns the data for as long as the write
// refers to it.
Task<error_code> writeAll(State& s, std::string bytes, asio::cancellation_state cs) {
  if (stopped(s, cs)) co_return asio::error::operation_aborted;
  auto [ec, n] = co_await asio::async_write(s.socket, asio::buffer(bytes), kUse);
  co_return ec;
}

// Messages the server may send at any time: notices (ignored, but they must be well formed),
// parameter changes and notifications. Text is read as UTF-8 only, so a session whose
// client_encoding changes cannot go on.
Error checkAsyncMessage(const Message& m) {
  Cursor cur(m.body);
  switch (m.type) {
    case backend::kNoticeResponse: return DecodeServerError(m.body).err;
    case backend::kParameterStatus: {
      const std::string_view name = cur.CString();
      const std::string_view value = cur.CString();
      if (!cur.Done()) return ProtocolError("malformed ParameterStatus");
      if (name == "client_encoding" && value != "UTF8") return Error(std::string(kEncodingChanged));
      return {};
    }
    case backend::kNotificationResponse:
      cur.Int32();
      cur.CString();
      cur.CString();
      return cur.Done() ? Error() : ProtocolError("malformed NotificationResponse");
    default: return {};
  }
}

// One login attempt on one address.
struct Attempt {
  // kNext lets Login go on to the next address; kFinal ends the whole connect, because the failure
  // is not one of reaching this address.
  enum Kind { kOk, kNext, kFinal } kind = kOk;
  std::string text{};  // kNext: the cause for this address; kFinal: the whole error
  // The caller cancelled. Login stops on this even though the kind is kNext.
  bool aborted = false;
};

Attempt transport(const State& s, const error_code& ec) {
  if (ec == asio::error::operation_aborted) {
    // A timeout and a caller's cancellation both arrive as operation_aborted. The flag separates
    // them, and after a timeout the next address still gets its turn.
    if (s.timedOut) return Attempt{Attempt::kNext, "timeout expired"};
    return Attempt{Attempt::kNext, "cancelled", true};
  }
  if (ec == asio::error::eof) {
    return Attempt{Attempt::kNext, "server closed the connection unexpectedly"};
  }
  return Attempt{Attempt::kNext, ec.message()};
}

Attempt finalError(std::string text) { return Attempt{Attempt::kFinal, std::move(text)}; }

// A server that does not speak the protocol: the next address may do better.
Attempt protocolFault(std::string_view what) {
  return Attempt{Attempt::kNext, ProtocolError(what).Text()};
}

// An empty result means that the code is not in this table; `attempt` then reports an unknown
// method with its number instead of a named, unsupported one.
std::string_view authName(std::int32_t code) {
  switch (code) {
    case auth::kKerberosV5: return "Kerberos V5";
    case auth::kScmCredential: return "SCM credentials";
    case auth::kGss: return "GSSAPI";
    case auth::kGssContinue: return "GSSAPI";
    case auth::kSspi: return "SSPI";
    default: return {};
  }
}

// Connects, sends the startup message and answers authentication requests until ReadyForQuery,
// which sets `idle`. On any other outcome the socket may be left open, and Login closes it.
// `config` is a reference into Login, which awaits this call.
Task<Attempt> attempt(State& s, tcp::endpoint ep, const Config& config,
                      asio::cancellation_state cs) {
  error_code ignored;
  // One session serves all addresses in turn, so what the previous attempt left is removed first:
  // its socket, its unread bytes and its cancel key. async_connect opens the socket again.
  s.socket.close(ignored);
  s.start = s.end = 0;
  s.idle = false;
  s.running = false;
  s.haveKey = false;
  s.peer = ep;
  if (s.buffer.size() != kInitialBuffer) s.buffer.assign(kInitialBuffer, '\0');

  if (stopped(s, cs)) co_return transport(s, asio::error::operation_aborted);
  auto [connectEc] = co_await s.socket.async_connect(ep, kUse);
  if (connectEc) co_return transport(s, connectEc);
  // Lets small messages leave at once instead of waiting to be combined. A failure to set this
  // costs only time, so it is ignored.
  s.socket.set_option(tcp::no_delay(true), ignored);

  // A nested co_await after the caller's cancellation would throw: check before each.
  if (stopped(s, cs)) co_return transport(s, asio::error::operation_aborted);
  error_code ec = co_await writeAll(s, StartupMessage(config), cs);
  if (ec) co_return transport(s, ec);

  using ScramStage = ScramClient::Stage;
  std::optional<ScramClient> scram;  // the SASL exchange, once the server asked for one
  bool authenticated = false;
  for (;;) {
    if (stopped(s, cs)) co_return transport(s, asio::error::operation_aborted);
    Read read = co_await readMessage(s, cs);
    if (read.ec) co_return transport(s, read.ec);
    if (read.err) co_return Attempt{Attempt::kNext, read.err.Text()};
    const Message m = read.message;
    Cursor cur(m.body);
    // Filled by the branches that have something to answer and sent after the switch; if it stays
    // empty, the loop just reads the next message.
    std::string reply;
    switch (m.type) {
      case backend::kAuthentication: {
        const std::int32_t code = cur.Int32();
        if (cur.Failed() || authenticated) {
          co_return protocolFault("unexpected authentication request");
        }
        if (code == auth::kOk) {
          if (!cur.Done()) co_return protocolFault("malformed AuthenticationOk");
          // Once a SCRAM exchange has begun, an OK counts only after the server's own proof was
          // checked. Without this test a false server could skip the last step and be taken for
          // the real one.
          if (scram && scram->CurrentStage() != ScramStage::kVerified) {
            co_return finalError(
                "SCRAM authentication failed: the server accepted the login without proving "
                "that it knows the password");
          }
          authenticated = true;
        } else if (code == auth::kCleartextPassword) {
          // Any local process can hold the port while the real server is down.
          co_return finalError(
              "the server asks for a password in clear text, which this client refuses: "
              "whoever listens on the server's port would read it");
        } else if (code == auth::kMd5Password) {
          std::array<unsigned char, 4> salt{};
          const std::string_view bytes = cur.Bytes(4);
          // Must come before the copy, which reads four bytes from the message.
          if (!cur.Done()) co_return protocolFault("malformed md5 request");
          std::memcpy(salt.data(), bytes.data(), salt.size());
          if (config.password.empty()) {
            co_return finalError("the server asks for a password and none was given");
          }
          reply = PasswordMessage(Md5Password(config.user, config.password, salt));
        } else if (code == auth::kSasl) {
          bool offered = false;
          std::string others;
          // The mechanism names follow one another, and an empty name ends the list. They are all
          // collected so that a refusal can say what the server does offer.
          for (;;) {
            const std::string_view mechanism = cur.CString();
            if (cur.Failed() || mechanism.empty()) break;
            if (mechanism == "SCRAM-SHA-256") offered = true;
            if (!others.empty()) others += ", ";
            others += mechanism;
          }
          // A second SASL request is refused as well, since it would restart an exchange already
          // under way.
          if (!cur.Done() || scram) {
            co_return protocolFault("malformed SASL request");
          }
          if (!offered) {
            co_return finalError(
                "the server offers no supported SASL mechanism (it offers: " + others + ")");
          }
          if (config.password.empty()) {
            co_return finalError("the server asks for a password and none was given");
          }
          scram.emplace("", config.password);
          if (scram->Err()) co_return finalError(scram->Err().Text());
          reply = SaslInitialResponse("SCRAM-SHA-256", scram->ClientFirst());
        } else if (code == auth::kSaslContinue) {
          // The stage tests here and below fix the order: client first message, server challenge,
          // client proof, server proof. A message out of turn is a protocol fault.
          if (!scram || scram->CurrentStage() != ScramStage::kClientFirst) {
            co_return protocolFault("unexpected SASL challenge");
          }
          // The first four bytes are the authentication code that the cursor has already read; the
          // SCRAM text starts behind them.
          if (Error err = scram->ReadServerFirst(m.body.substr(4))) {
            co_return finalError(err.Text());
          }
          // The server chooses the iteration count, so the work is cut up: 10000 iterations take
          // five slices of up to 2048. Between slices the post lets other handlers run, among them
          // the deadline's, and the test above it sees a timeout or cancellation.
          while (!scram->DeriveSome(kDerivationSlice)) {
            if (stopped(s, cs)) co_return transport(s, asio::error::operation_aborted);
            co_await asio::post(s.socket.get_executor(), kUse);
          }
          auto [clientFinal, scramErr] = scram->ClientFinal();
          if (scramErr) co_return finalError(scramErr.Text());
          reply = SaslResponse(clientFinal);
        } else if (code == auth::kSaslFinal) {
          if (!scram || scram->CurrentStage() != ScramStage::kProofSent) {
            co_return protocolFault("unexpected SASL outcome");
          }
          if (Error verifyErr = scram->VerifyServerFinal(m.body.substr(4))) {
            co_return finalError(verifyErr.Text());
          }
        } else if (!authName(code).empty()) {
          co_return finalError("the server asks for " + std::string(authName(code)) +
                               " authentication, which is not supported");
        } else {
          co_return finalError("the server asks for an unknown authentication method (" +
                               std::to_string(code) + ")");
        }
        break;
      }
      case backend::kErrorResponse: {
        auto [text, decodeErr] = DecodeServerError(m.body);
        if (decodeErr) co_return Attempt{Attempt::kNext, decodeErr.Text()};
        // A server that answers with a readable error has refused this login, so no further
        // address is tried.
        co_return finalError(std::move(text));
      }
      case backend::kNoticeResponse:
      case backend::kParameterStatus:
        if (Error err = checkAsyncMessage(m)) co_return Attempt{Attempt::kNext, err.Text()};
        break;
      case backend::kBackendKeyData:
        s.backendPid = static_cast<std::uint32_t>(cur.Int32());
        s.backendKey = static_cast<std::uint32_t>(cur.Int32());
        if (!cur.Done()) co_return protocolFault("malformed BackendKeyData");
        // Set only after the whole message was checked, so that a cancel request is not sent with
        // a malformed key.
        s.haveKey = true;
        break;
      case backend::kReadyForQuery:
        // This message ends the login, and it is accepted only after an AuthenticationOk.
        if (!authenticated || !validReady(m.body)) {
          co_return protocolFault("unexpected ReadyForQuery during login");
        }
        s.idle = true;
        co_return Attempt{};
      default:
        co_return protocolFault(std::string("unexpected message '") + m.type + "' during login");
    }
    if (!reply.empty()) {
      // Deriving the key may have taken long enough for the deadline to pass, so the state is
      // tested once more before the write.
      if (stopped(s, cs)) co_return transport(s, asio::error::operation_aborted);
      ec = co_await writeAll(s, std::move(reply), cs);
      if (ec) co_return transport(s, ec);
    }
  }
}

// The protocol ends its strings with a NUL, so a value that contains one would be cut there and
// its remainder read as further startup parameters.
bool holdsNul(const Config& c) {
  for (const std::string* s : {&c.host, &c.user, &c.password, &c.dbname, &c.applicationName}) {
    if (s->find('\0') != std::string::npos) return true;
  }
  return false;
}

// Reads a RowDescription into the column names; text format only.
Error describe(std::string_view body, std::vector<std::string>& names) {
  Cursor cur(body);
  const std::int16_t count = cur.Int16();
  if (count < 0) return ProtocolError("negative column count");
  names.clear();
  names.reserve(static_cast<std::size_t>(count));
  for (std::int16_t k = 0; k < count && !cur.Failed(); ++k) {
    // The name is copied, because the message body is gone after the next read.
    names.emplace_back(cur.CString());
    cur.Int32();  // table
    cur.Int16();  // attribute number
    cur.Int32();  // type
    cur.Int16();  // type size
    cur.Int32();  // type modifier
    if (cur.Int16() != kTextFormat) return ProtocolError("a result column in binary form");
  }
  if (!cur.Done()) return ProtocolError("malformed RowDescription");
  return {};
}

}  // namespace

Connection::Connection() noexcept = default;

Connection::~Connection() { Close(); }

// The source is left without a session: it reports itself closed, and its Close does nothing.
Connection::Connection(Connection&& other) noexcept : state_(std::move(other.state_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test an assignment to itself would close the session it is meant to keep.
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool Connection::IsOpen() const noexcept { return state_ && state_->socket.is_open(); }

void Connection::Close() noexcept {
  // The session leaves state_ before it is closed, so a repeated Close finds nothing to do, while
  // the local pointer keeps it alive through closeSocket.
  const std::shared_ptr<State> s = std::move(state_);
  if (s) closeSocket(*s);
}

// A plain function: a coroutine's parameter is moved into its frame, and a moved-from short
// string keeps its characters, out of reach of the body. Here the parameter is at hand.
Task<Result<Connection>> Connection::Connect(Config config) {
  // On the heap the config stays where it is when the pointer moves into Login's frame, so that
  // step makes no further copy of the password.
  auto owned = std::make_unique<Config>(std::move(config));
  WipeString(config.password);
  return Login(std::move(owned));
}

Task<Result<Connection>> Connection::Login(std::unique_ptr<Config> owned) {
  using Out = Result<Connection>;
  Config& config = *owned;
  const WipeOnExit passwordWipe(config.password);  // this copy ends with the call
  // Done before `where` is built, so that error texts name the host really used.
  if (config.host.empty()) config.host = "localhost";
  const std::string where = "connect " + hostPort(config.host, config.port);
  if (holdsNul(config))
    co_return Out{.err = Error(where + ": a connection parameter holds a NUL byte")};
  if (config.user.empty()) co_return Out{.err = Error(where + ": no user name given")};
  if (config.host.starts_with('/')) {
    co_return Out{.err = Error(where + ": Unix-domain sockets are not supported")};
  }
  std::chrono::seconds timeout = config.connectTimeout;
  // One second is raised to two; zero and negative values pass unchanged and switch the deadline
  // off.
  if (timeout.count() == 1) timeout = std::chrono::seconds{2};

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  const auto state = std::make_shared<State>(ex);
  // One object serves all steps but is armed anew for each: resolving gets the full timeout and so
  // does every address. With 10 seconds and three addresses, Login may take up to 40.
  Deadline deadline(ex, state, timeout);

  // An address literal needs no resolver (whose work runs on a thread of its own).
  std::vector<tcp::endpoint> endpoints;
  error_code literalEc;
  const asio::ip::address literal = asio::ip::make_address(config.host, literalEc);
  if (!literalEc) {
    endpoints.emplace_back(literal, config.port);
  } else {
    deadline.Arm();
    auto [resolveEc, results] =
        co_await asyncResolve(state->resolver, config.host, std::to_string(config.port), kUse);
    deadline.Disarm();
    if (resolveEc) {
      const Attempt failed = transport(*state, resolveEc);
      co_return Out{.err = Error(where + ": " + failed.text)};
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  std::string failures;
  for (const tcp::endpoint& ep : endpoints) {
    deadline.Arm();
    Attempt result;
    // Arm has just cleared `timedOut`, so what can stop the attempt here is the caller's
    // cancellation, after which a nested co_await would throw.
    if (stopped(*state, cs)) {
      result = transport(*state, asio::error::operation_aborted);
    } else {
      result = co_await attempt(*state, ep, config, cs);
    }
    deadline.Disarm();
    if (result.kind == Attempt::kOk) {
      Connection conn;
      conn.state_ = state;
      co_return Out{std::move(conn)};
    }
    closeSocket(*state);
    // A final error is passed on as it is, without the "connect" prefix or the failures of earlier
    // addresses.
    if (result.kind == Attempt::kFinal) co_return Out{.err = Error(std::move(result.text))};
    if (result.aborted) co_return Out{.err = Error(where + ": cancelled")};
    if (!failures.empty()) failures += "; ";
    // Each address adds its own cause, separated by "; ", so the last error tells why none of them
    // worked.
    failures += endpointText(ep) + ": " + result.text;
  }
  // Reached with an empty text only when the list of endpoints was empty.
  if (failures.empty()) failures = "no address found";
  co_return Out{.err = Error(where + ": " + failures)};
}

Task<Result<Rows>> Connection::Query(std::string_view sql, std::span<const Param> params,
                                     ByteLease* lease) {
  using Out = Result<Rows>;
  auto [messages, encodeErr] = StatementMessages(sql, params);
  if (encodeErr) co_return Out{.err = encodeErr};
  const std::shared_ptr<State> state = state_;
  if (!state || !state->socket.is_open()) {
    co_return Out{.err = Error("the database connection is closed")};
  }
  if (!state->idle) {
    co_return Out{.err = Error("another statement is still running on this database connection")};
  }
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  State& s = *state;
  s.idle = false;
  s.timedOut = false;
  // Nothing is due between statements: whatever came would be read as this one's result.
  error_code availableEc;
  const bool early = s.start != s.end || s.socket.available(availableEc) > 0;

  Rows rows;
  // Once a row has arrived, failures travel in Rows::Err beside the rows.
  const auto fail = [&rows](Error err) {
    if (rows.rowCount_ == 0) return Out{.err = std::move(err)};
    rows.err_ = std::move(err);
    return Out{std::move(rows)};
  };
  const auto lost = [this, &fail](Error err) {
    Close();
    return fail(std::move(err));
  };

  if (early) co_return lost(ProtocolError("data arrived before the statement was sent"));
  if (cancelled(cs)) co_return lost(Error("the database statement was cancelled"));
  s.running = true;
  const error_code writeEc = co_await writeAll(s, std::move(messages), cs);
  if (writeEc && writeEc != asio::error::operation_aborted) s.running = false;
  if (writeEc) {
    co_return lost(Error(writeEc == asio::error::operation_aborted
                             ? "the database statement was cancelled"
                             : "connection to the database lost while sending the statement"));
  }

  // The messages of one statement, in the order the server sends them; an error ends the
  // sequence wherever it comes (a failed commit after CommandComplete included).
  enum class Stage { kSent, kParsed, kBound, kDescribed, kDone, kFailed } stage = Stage::kSent;
  bool rowsFollow = false;  // a RowDescription, not NoData, came
  Error serverErr;
  for (;;) {
    if (cancelled(cs)) co_return lost(Error("the database statement was cancelled"));
    const Head head = co_await readHead(s, cs);
    Read read{.ec = head.ec, .err = head.err};
    if (!read.ec && !read.err && head.type == backend::kDataRow) {
      if (stage != Stage::kDescribed || !rowsFollow) {
        co_return lost(ProtocolError("a row before its description"));
      }
      const RowReader::Outcome row = co_await RowReader::Read(s, head.size, rows, lease, cs);
      read.ec = row.ec;
      read.err = row.err;
      if (!read.ec && !read.err) continue;
    } else if (!read.ec && !read.err) {
      read = co_await readBody(s, head, cs);
    }
    if (read.ec) {
      if (read.ec == asio::error::operation_aborted) {
        co_return lost(Error("the database statement was cancelled"));
      }
      s.running = false;  // the server is gone
      std::string text = "connection to the database lost while reading the result";
      if (serverErr) text += ": " + serverErr.Text();
      co_return lost(Error(std::move(text)));
    }
    if (read.err) co_return lost(read.err);
    const Message m = read.message;
    Cursor cur(m.body);
    switch (m.type) {
      case backend::kParseComplete:
        if (!m.body.empty()) co_return lost(ProtocolError("malformed message"));
        if (stage != Stage::kSent) co_return lost(ProtocolError("unexpected ParseComplete"));
        stage = Stage::kParsed;
        break;
      case backend::kBindComplete:
        if (!m.body.empty()) co_return lost(ProtocolError("malformed message"));
        if (stage != Stage::kParsed) co_return lost(ProtocolError("unexpected BindComplete"));
        stage = Stage::kBound;
        break;
      case backend::kNoData:
        if (!m.body.empty() || stage != Stage::kBound) {
          co_return lost(ProtocolError("unexpected NoData"));
        }
        stage = Stage::kDescribed;
        break;
      case backend::kRowDescription:
        if (stage != Stage::kBound) co_return lost(ProtocolError("unexpected RowDescription"));
        if (Error err = describe(m.body, rows.names_)) co_return lost(err);
        stage = Stage::kDescribed;
        rowsFollow = true;
        break;
      case backend::kCommandComplete:
        cur.CString();
        if (!cur.Done()) co_return lost(ProtocolError("malformed CommandComplete"));
        if (stage != Stage::kDescribed) co_return lost(ProtocolError("unexpected CommandComplete"));
        stage = Stage::kDone;
        break;
      case backend::kEmptyQueryResponse:
        if (!m.body.empty()) co_return lost(ProtocolError("malformed message"));
        if (stage != Stage::kDescribed) {
          co_return lost(ProtocolError("unexpected EmptyQueryResponse"));
        }
        stage = Stage::kDone;
        break;
      case backend::kErrorResponse: {
        auto [text, decodeErr] = DecodeServerError(m.body);
        if (decodeErr) co_return lost(decodeErr);
        if (!serverErr) serverErr = Error(std::move(text));
        stage = Stage::kFailed;
        break;
      }
      case backend::kNoticeResponse:
      case backend::kParameterStatus:
      case backend::kNotificationResponse:
        if (Error err = checkAsyncMessage(m)) co_return lost(err);
        break;
      case backend::kReadyForQuery:
        if (m.body.size() != 1) co_return lost(ProtocolError("malformed ReadyForQuery"));
        if (!validReady(m.body)) {
          co_return lost(ProtocolError("unknown transaction status in ReadyForQuery"));
        }
        if (stage != Stage::kDone && stage != Stage::kFailed) {
          co_return lost(ProtocolError("ReadyForQuery before the statement's result was complete"));
        }
        s.idle = true;
        s.running = false;
        if (s.buffer.size() > kKeptBuffer && s.start == s.end) {
          s.buffer.assign(kInitialBuffer, '\0');
          s.start = s.end = 0;
        }
        if (serverErr) co_return fail(std::move(serverErr));
        co_return Out{std::move(rows)};
      default:
        co_return lost(
            ProtocolError(std::string("unexpected message '") + m.type + "' in a result"));
    }
  }
}

}  // namespace web::pgclient
