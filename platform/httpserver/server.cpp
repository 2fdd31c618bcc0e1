#include "platform/httpserver/internal/asio_internals.hpp"
#include "platform/httpserver/internal/connection.hpp"
#include "platform/httpserver/internal/faults.hpp"
#include "platform/httpserver/internal/head.hpp"
#include "platform/httpserver/httpserver.hpp"
#include "platform/httpserver/internal/sniff.hpp"
#include "platform/httpserver/internal/thread_memory.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>

#include <sys/socket.h>
#include <unistd.h>

namespace web::httpserver {

namespace faults {
namespace {
std::array<std::atomic<int>, static_cast<std::size_t>(Point::kCount)> armed{};
}  // namespace

void Arm(Point p, int n) { armed[static_cast<std::size_t>(p)].store(n); }

bool Hit(Point p) noexcept {
  std::atomic<int>& left = armed[static_cast<std::size_t>(p)];
  if (left.load(std::memory_order_relaxed) <= 0) return false;
  return left.fetch_sub(1) > 0;
}
}  // namespace faults

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
using boost::system::error_code;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kLinger{500};
constexpr std::size_t kReadChunk = 16 * 1024;
// A response body is held in blocks of at most this size: one is written at a time, and one
// that has gone out is freed, so a client that reads slowly costs what it has not read yet
// and a block.
constexpr std::size_t kOutChunk = 64 * 1024;
// What a connection holds while it waits for a request; a read op that stays pending (unlike
// a readiness wait) costs Asio no epoll_ctl, so the wait is a read into this block.
constexpr std::size_t kSmallRead = 192;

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
  Response* ex = nullptr;  // the request whose handler runs, if any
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
};

// The response of one request: its writer and the bookkeeping of its handler.
class Response final : public ResponseWriter {
 public:
  Response(Conn& c, ParsedHead& ph)
      : c_(c),
        ph_(ph),
        isHead_(ph.req.method == "HEAD"),
        http10_(ph.req.major == 1 && ph.req.minor == 0) {
    SpareStrings& spares = SpareStrings::Mine();
    spares.Take(head_);
    spares.Take(out_);
    HeaderMemory::Take(header_);
  }
  ~Response() override {
    SpareStrings& spares = SpareStrings::Mine();
    spares.Give(head_);
    spares.Give(out_);
    spares.Give(sending_);
  }
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  Header& Headers() override { return header_; }
  void WriteHeader(int status) override {
    if (committed_ || finished_) return;
    Commit(status);
  }
  bool Write(std::string_view bytes) override;
  bool Committed() const override { return committed_; }

  // Fixes the status and the handler's fields: what the head will say of them is written
  // into `head_` now, so later changes to the map have no effect.
  void Commit(int status);
  // Something is due or the handler's state changed: while the handler runs, what is due
  // goes out through a writer of its own; a session waiting for that writer resumes.
  void Wake();
  // The response can take nothing more: the handler is told to stop.
  void Abandon() {
    dead_ = true;
    if (running_) {
      cancelled_ = true;
      c_.cancel.emit(asio::cancellation_type::terminal);
    }
    Wake();
  }
  bool Due() const { return !dead_ && (headSent_ ? Unsent() : headDue_); }
  bool Unsent() const { return next_ < full_.size() || !out_.empty(); }
  // Appends body bytes to `out_`, moving it to `full_` each time it holds a whole block.
  void Append(std::string_view bytes);
  // Fixes the framing and the connection's fate and writes the head into `head_`.
  void BuildHead(bool final);

  Conn& c_;
  ParsedHead& ph_;
  Header header_;
  int status_ = 200;
  const bool isHead_;
  const bool http10_;
  bool committed_ = false;
  bool noBody_ = false;
  bool headDue_ = false;
  bool headSent_ = false;
  bool dead_ = false;
  bool finished_ = false;
  bool handlerDone_ = false;
  bool running_ = false;     // the session coroutine is inside the handler's task
  bool cancelled_ = false;   // the handler was cancelled while it ran
  bool flushing_ = false;    // the early writer is at work
  bool settleClose_ = false;  // the unread body keeps the connection from being reused
  bool forceClose_ = false;   // 417: always Connection: close
  bool lengthMismatch_ = false;
  bool keep_ = false;
  // What the handler's fields said, noted at commit.
  bool handlerLength_ = false;
  bool handlerTE_ = false;
  bool hasType_ = false;
  bool hasEncoding_ = false;
  bool hasDate_ = false;
  bool handlerClose_ = false;
  enum class Framing { kNone, kLength, kChunked, kClose } framing_ = Framing::kNone;
  std::uint64_t declared_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t total_ = 0;
  std::string out_;      // body bytes not yet handed to the network, after those in `full_`
  std::vector<std::string> full_;  // whole blocks of body bytes; those before `next_` went out
  std::size_t next_ = 0;
  std::string sending_;  // body bytes being written
  bool ended_ = false;   // the end of the response has been handed to the network
  std::string sniff_;    // HEAD: the first body bytes
  std::string head_;  // from the commit: status line and the handler's fields
  std::exception_ptr exc_;
  std::optional<Timer> wake_;  // made when the session first waits for the early writer
};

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
  if (ex != nullptr) ex->Abandon();
}

bool Response::Write(std::string_view bytes) {
  if (dead_ || finished_) return false;
  if (!committed_) Commit(200);
  if (noBody_) return false;
  total_ += bytes.size();
  if (isHead_) {
    if (sniff_.size() < kSniffLen) sniff_.append(bytes.substr(0, kSniffLen - sniff_.size()));
  } else {
    Append(bytes);
  }
  if (!headSent_) {
    if (total_ > kBufferLimit && !headDue_) {
      headDue_ = true;
      Wake();
    }
  } else if (next_ < full_.size() || out_.size() >= kBufferLimit) {
    Wake();
  }
  return true;
}

void Response::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), kOutChunk - out_.size());
    const std::size_t need = out_.size() + take;
    if (need > out_.capacity()) {
      // Grown by hand: the string's own growth would go past the block size.
      std::string bigger;
      bigger.reserve(std::min(std::max(need, 2 * out_.capacity()), kOutChunk));
      bigger.append(out_);
      out_.swap(bigger);
    }
    out_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (out_.size() == kOutChunk) {
      if (next_ == full_.size()) {
        full_.clear();
        next_ = 0;
      }
      full_.push_back(std::move(out_));
      out_ = std::string();
    }
  }
}

bool LessIgnoreCase(const Field& a, const Field& b) {
  return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                      [](char x, char y) {
                                        auto lx = static_cast<unsigned char>(x);
                                        auto ly = static_cast<unsigned char>(y);
                                        if (lx >= 'A' && lx <= 'Z') lx += 32;
                                        if (ly >= 'A' && ly <= 'Z') ly += 32;
                                        return lx < ly;
                                      });
}

bool ParseDigits(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// The decimal digits of `v`, written at the end of `buf`.
std::string_view Decimal(char (&buf)[24], std::uint64_t v) {
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return {p, static_cast<std::size_t>(buf + sizeof buf - p)};
}

// A field whose value the server made itself.
void AppendServerField(std::string& h, std::string_view name, std::string_view value) {
  h.append(name);
  h.append(": ", 2);
  h.append(value);
  h.append("\r\n", 2);
}

void AppendField(std::string& h, std::string_view name, std::string_view value) {
  h.append(name);
  h.append(": ", 2);
  const std::size_t at = h.size();
  h.append(value);
  // A value must not be able to end the field or the head early.
  bool clean = true;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= '\r') clean &= u != '\r' && u != '\n' && u != '\0';
  }
  if (!clean) {
    for (std::size_t i = at; i < h.size(); ++i) {
      const char c = h[i];
      if (c == '\r' || c == '\n' || c == '\0') h[i] = ' ';
    }
  }
  h.append("\r\n", 2);
}

// The fields in name order, equal names in the order of addition.
void SortFields(const Header::FieldList& fields, std::vector<Field>& out) {
  out.clear();
  out.reserve(fields.size());
  for (const Field f : fields) out.push_back(f);
  const auto less = [](const Field& a, const Field& b) { return LessIgnoreCase(a, b); };
  if (out.size() > 32) {
    std::stable_sort(out.begin(), out.end(), less);
    return;
  }
  // Handlers set few fields: an insertion sort, stable, needs no extra memory.
  for (std::size_t i = 1; i < out.size(); ++i) {
    const Field f = out[i];
    std::size_t j = i;
    for (; j > 0 && less(f, out[j - 1]); --j) out[j] = out[j - 1];
    out[j] = f;
  }
}

void Response::Commit(int status) {
  committed_ = true;
  status_ = status;
  noBody_ = (status >= 100 && status < 200) || status == 204 || status == 304;
  const Header::FieldList fields = header_.Fields();
  for (const Field f : fields) {
    if (EqualsIgnoreCase(f.name, "content-length")) {
      handlerLength_ = handlerLength_ || ParseDigits(f.value, declared_);
    } else if (EqualsIgnoreCase(f.name, "transfer-encoding")) {
      handlerTE_ = true;
    } else if (EqualsIgnoreCase(f.name, "content-type")) {
      hasType_ = true;
    } else if (EqualsIgnoreCase(f.name, "content-encoding")) {
      hasEncoding_ = hasEncoding_ || !f.value.empty();
    } else if (EqualsIgnoreCase(f.name, "date")) {
      hasDate_ = true;
    } else if (EqualsIgnoreCase(f.name, "connection")) {
      handlerClose_ = handlerClose_ || ListHasToken(f.value, "close");
    }
  }
  // A body-less status drops the handler's length; so does a Transfer-Encoding field.
  const bool keepHandlerLength = !noBody_ && handlerLength_ && !handlerTE_;

  std::string& h = head_;
  std::size_t want = 160;
  for (const Field f : fields) want += f.name.size() + f.value.size() + 4;
  h.clear();
  h.reserve(want);
  h += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
  char code[24];
  const std::string_view digits = Decimal(code, static_cast<std::uint64_t>(status_));
  h += digits;
  h += ' ';
  if (const std::string_view reason = ReasonPhrase(status_); !reason.empty()) {
    h += reason;
  } else {
    h += "status code ";
    h += digits;
  }
  h += "\r\n";
  // Kept per thread while it is small.
  thread_local std::vector<Field> sorted;
  SortFields(fields, sorted);
  for (const Field& f : sorted) {
    if (!IsToken(f.name) || EqualsIgnoreCase(f.name, "connection") ||
        EqualsIgnoreCase(f.name, "transfer-encoding") ||
        (EqualsIgnoreCase(f.name, "content-length") && !keepHandlerLength) ||
        (status_ == 304 && EqualsIgnoreCase(f.name, "content-type"))) {
      continue;
    }
    AppendField(h, f.name, f.value);
  }
  sorted.clear();
  if (sorted.capacity() > 64) std::vector<Field>().swap(sorted);
}

void Response::BuildHead(bool final) {
  if (!committed_) Commit(200);
  bool autoLength = false;
  if (noBody_) {
    framing_ = Framing::kNone;
  } else if (isHead_) {
    framing_ = Framing::kNone;
    autoLength = final && !handlerLength_ && !handlerTE_ && total_ >= 1 && total_ <= kBufferLimit;
  } else if (handlerLength_ && !handlerTE_) {
    framing_ = Framing::kLength;
  } else if (final && !headDue_ && !handlerTE_) {
    framing_ = Framing::kLength;
    declared_ = total_;
    autoLength = true;
  } else {
    framing_ = http10_ ? Framing::kClose : Framing::kChunked;
  }
  const bool sniff = !hasType_ && !hasEncoding_ && !handlerTE_ && !noBody_ && total_ >= 1;

  const bool serverClose = settleClose_ || ph_.closeAfter || handlerClose_ || forceClose_;
  const bool selfDelimiting = framing_ == Framing::kLength || isHead_ || noBody_;
  const bool lengthClose = http10_ && !selfDelimiting;
  keep_ = !serverClose && !ph_.clientClose && !lengthClose;
  std::string_view connection;
  if (forceClose_) {
    connection = "close";
  } else if (http10_) {
    if (keep_) connection = "keep-alive";
    else if (ph_.keepAliveAsked && serverClose) connection = "close";
  } else if (!keep_) {
    connection = "close";
  }

  // `head_` holds the status line and the handler's fields since the commit.
  std::string& h = head_;
  if (!hasDate_) AppendServerField(h, "Date", HttpDate());
  if (autoLength) {
    char digits[24];
    AppendServerField(h, "Content-Length", Decimal(digits, total_));
  }
  if (sniff) {
    const std::string_view body = isHead_              ? std::string_view(sniff_)
                                  : next_ < full_.size() ? std::string_view(full_[next_])
                                                         : std::string_view(out_);
    AppendServerField(h, "Content-Type", SniffMediaType(body.substr(0, kSniffLen)));
  }
  if (!connection.empty()) AppendServerField(h, "Connection", connection);
  if (framing_ == Framing::kChunked) AppendServerField(h, "Transfer-Encoding", "chunked");
  h += "\r\n";
}

// Reads more input into the connection buffer within the read window; false when the
// window ended, the peer closed or the read failed.
Task<bool> ReadMore(Conn& c) {
  if (c.readExpired || !c.readActive) co_return false;
  const std::span<char> room = c.in.Prepare(kReadChunk);
  c.reading = true;
  auto [ec, n] = co_await c.sock.async_read_some(asio::buffer(room.data(), room.size()), kTok);
  c.reading = false;
  if (ec || c.readExpired) co_return false;
  c.in.Commit(n);
  co_return true;
}

// Settles the unread request body without reading it where it can (there is none, or the
// connection is to close after the response); false when it has to be drained.
bool SettleBodyUnread(Response& ex) {
  const ParsedHead& ph = ex.ph_;
  if (ex.forceClose_ || ph.bodyUnreadable) {
    ex.settleClose_ = true;
    return true;
  }
  if (ph.body == BodyKind::kNone || (ph.body == BodyKind::kLength && ph.length == 0)) {
    return true;
  }
  if (ph.expectContinue || (ph.body == BodyKind::kLength && ph.length >= kDiscardLimit)) {
    ex.settleClose_ = true;
    return true;
  }
  return false;
}

// Reads and discards the unread request body before the response head goes out.
Task<> DrainBody(Conn& c, Response& ex) {
  const ParsedHead& ph = ex.ph_;
  if (ph.body == BodyKind::kLength) {
    std::uint64_t remaining = ph.length;
    while (true) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, c.in.Size()));
      c.in.Consume(take);
      remaining -= take;
      if (remaining == 0) break;
      const bool more = co_await ReadMore(c);
      if (!more) {
        ex.settleClose_ = true;
        break;
      }
    }
  } else {
    ChunkedReader reader;
    while (true) {
      const ChunkedReader::Step step = reader.Feed(c.in.View());
      c.in.Consume(step.consumed);
      if (step.state == ChunkedReader::State::kError || reader.Declared() >= kDiscardLimit) {
        ex.settleClose_ = true;
        break;
      }
      if (step.state == ChunkedReader::State::kDone) break;
      const bool more = co_await ReadMore(c);
      if (!more) {
        ex.settleClose_ = true;
        break;
      }
    }
  }
  c.StopRead();
}

// One write of a response: the buffers and what they point into.
struct Outgoing {
  std::array<asio::const_buffer, 5> bufs;
  std::size_t nb = 0;
  bool sendHead = false;
  char prefix[24];
};

// Puts what is due into `o`: the head once it is due (the body settled already), then the
// next block of body bytes; with `final`, after the last block, the end of the body. False
// when there is nothing to send.
bool PrepareSend(Response& ex, bool final, Outgoing& o) {
  if (ex.dead_) return false;
  if (!ex.headSent_) {
    ex.BuildHead(final);
    ex.headSent_ = true;
    o.sendHead = true;
  }
  if (ex.next_ < ex.full_.size()) {
    ex.sending_ = std::move(ex.full_[ex.next_++]);  // the block that went out before is freed
  } else {
    ex.sending_.clear();
    ex.sending_.swap(ex.out_);
  }
  const bool last = final && !ex.Unsent();
  if (last) ex.ended_ = true;
  if (ex.framing_ == Response::Framing::kNone) {
    ex.sending_.clear();
  } else if (ex.framing_ == Response::Framing::kLength) {
    const std::uint64_t room = ex.declared_ - ex.sent_;
    if (ex.sending_.size() > room) {
      ex.sending_.resize(static_cast<std::size_t>(room));
      ex.lengthMismatch_ = true;
    }
    ex.sent_ += ex.sending_.size();
    if (last && ex.sent_ != ex.declared_) ex.lengthMismatch_ = true;
  }
  const bool chunked = ex.framing_ == Response::Framing::kChunked;
  std::size_t prefixLen = 0;
  if (chunked && !ex.sending_.empty()) {
    prefixLen = static_cast<std::size_t>(
        std::snprintf(o.prefix, sizeof o.prefix, "%zx\r\n", ex.sending_.size()));
  }
  if (o.sendHead) o.bufs[o.nb++] = asio::buffer(ex.head_);
  if (prefixLen > 0) o.bufs[o.nb++] = asio::buffer(o.prefix, prefixLen);
  if (!ex.sending_.empty()) o.bufs[o.nb++] = asio::buffer(ex.sending_);
  if (prefixLen > 0) o.bufs[o.nb++] = asio::buffer("\r\n", 2);
  if (last && chunked) o.bufs[o.nb++] = asio::buffer("0\r\n\r\n", 5);
  return o.nb > 0;
}

void FinishSend(Conn& c, Response& ex, const Outgoing& o, const error_code& ec) {
  ex.sending_.clear();
  if (o.sendHead) SpareStrings::Mine().Give(ex.head_);
  if (ec) c.Abort();
}

// Writes what the socket takes at once (its descriptor is non-blocking) and leaves the rest
// in `o`: a response that fits the send buffer needs no trip through the reactor.
error_code WriteNow(Conn& c, Outgoing& o) {
  error_code ec;
  std::size_t n = c.sock.write_some(std::span(o.bufs.data(), o.nb), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec) return ec;
  std::size_t done = 0;
  while (done < o.nb && n >= o.bufs[done].size()) n -= o.bufs[done++].size();
  if (done < o.nb) o.bufs[done] += n;
  std::move(o.bufs.begin() + static_cast<std::ptrdiff_t>(done),
            o.bufs.begin() + static_cast<std::ptrdiff_t>(o.nb), o.bufs.begin());
  o.nb -= done;
  return ec;
}

// Sends what is due (settling the body before the head).
Task<> Flush(Conn& c, Response& ex, bool final) {
  if (ex.dead_) co_return;
  if (!ex.headSent_ && !SettleBodyUnread(ex)) co_await DrainBody(c, ex);
  Outgoing o;
  if (!PrepareSend(ex, final, o)) co_return;
  c.BeforeWrite();
  error_code ec = WriteNow(c, o);
  if (!ec && o.nb > 0) {
    auto [err, n] = co_await asio::async_write(c.sock, std::span(o.bufs.data(), o.nb), kTok);
    ec = err;
  }
  FinishSend(c, ex, o, ec);
}

// Drains input for a little while after shutting down the sending side, so the peer's
// stack does not discard the response because of unread data.
Task<> Linger(Conn& c) {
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
    const bool more = co_await ReadMore(c);
    if (!more) break;
  }
  c.in.Consume(c.in.Size());
  c.in.Trim();
}

Task<> SendEarly(Conn& c, int status, std::string_view detail) {
  c.readActive = false;
  c.writeDeadline = Clock::now() + c.settings->writeTimeout;
  c.writeActive = true;
  c.Arm();
  const std::string answer = EarlyAnswer(status, detail, HttpDate());
  c.BeforeWrite();
  auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(answer), kTok);
  if (!ec && !c.writeExpired) co_await Linger(c);
}

// Writes what falls due while the handler still runs (a large body, or the head once the
// body outgrows the buffer); the final write is the session's.
Task<> FlushEarly(Conn& c, Response& ex) {
  // Started from the handler's Write: it writes once the handler yields, as a write that
  // fails must not cancel a handler that is not waiting for anything.
  try {
    co_await asio::post(c.sock.get_executor(), asio::use_awaitable);
    if (faults::Hit(faults::Point::kEarlyFlush)) throw std::bad_alloc();
    while (!ex.handlerDone_ && ex.Due()) co_await Flush(c, ex, false);
  } catch (...) {
    // What failed (memory, most likely) ends the response as it stands, as a failed write
    // does; the session must still learn that the writer is done.
    c.Abort();
  }
  ex.flushing_ = false;
  if (ex.wake_) ex.wake_->cancel();
}

void Response::Wake() {
  if (running_ && !flushing_ && Due()) {
    flushing_ = true;
    try {
      asio::co_spawn(c_.sock.get_executor(), FlushEarly(c_, *this), asio::detached);
    } catch (...) {
      flushing_ = false;
      c_.Abort();
    }
  }
  if (wake_) wake_->cancel();
}

// The parsed head and the response of one request. It lives outside the coroutine frame:
// a frame that large would bypass Asio's recycled frame memory, while this block is reused
// by the thread's next request.
struct RequestState {
  RequestState(Conn& c, std::string_view head) : ph(ParseHead(head)), ex(c, ph) {}
  ~RequestState() {
    HeaderMemory::Give(ex.header_);
    HeaderMemory::Give(ph.req.header);
  }
  RequestState(const RequestState&) = delete;
  RequestState& operator=(const RequestState&) = delete;
  ParsedHead ph;
  Response ex;

  static void* operator new(std::size_t size) { return BlockCache::Mine().Take(size); }
  static void operator delete(void* p) noexcept { BlockCache::Mine().Give(p); }
};

// Reads until `scan` finds the end of a request head, within the read window already
// started; 0 when the connection ends instead (after the early answer, if one is due).
Task<std::size_t> ReadHead(Conn& c, HeadScanner& scan) {
  while (true) {
    if (c.in.Size() > kHeadLimit) {
      co_await SendEarly(c, 431, {});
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
      co_await SendEarly(c, 400, {});
      co_return 0;
    }
    if (ec) co_return 0;
    c.in.Commit(n);
    if (const std::size_t headLen = scan.Scan(c.in.View()); headLen > 0) co_return headLen;
  }
}

// Ends a connection. The state is freed once no timer completion can still reach it.
void Retire(std::unique_ptr<Conn> c);

struct RetireLater {
  std::unique_ptr<Conn> c;
  void operator()() { Retire(std::move(c)); }
};

void Retire(std::unique_ptr<Conn> c) {
  c->readActive = c->writeActive = false;
  error_code ec;
  c->sock.close(ec);
  c->timer.cancel();
  if (c->pendingWaits == 0) return;
  const Executor ex = c->timer.get_executor();
  asio::post(ex, RetireLater{std::move(c)});
}

// The bottom frame of a coroutine thread. A session is started as a thread of its own
// rather than through co_spawn, whose wrapper coroutine costs a dispatch on entry, a post
// on a leaving that never waited, work counting and a frame more, on every request of a
// kept connection.
using SessionTask = asio_internals::ThreadTask;

SessionTask Session(std::unique_ptr<Conn> c);

struct LaunchSession {
  std::unique_ptr<Conn> c;
  void operator()() {
    const asio::any_io_executor ex = c->sock.get_executor();
    // The connection's cancellation signal is the thread's parent slot.
    const asio::cancellation_slot slot = c->cancel.slot();
    asio_internals::LaunchThread(Session(std::move(c)), ex, slot);
  }
};

// Starts the session coroutine of `c` on its connection's I/O thread.
void StartSession(std::unique_ptr<Conn> c) {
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
    if (ec || c->readExpired) return Retire(std::move(c));
    try {
      if (faults::Hit(faults::Point::kIdleWake)) throw std::bad_alloc();
      c->in.Commit(n);
      // A kept connection's request has its own window, from its first byte; the first
      // request's window runs from the accept.
      if (!c->fresh) c->StartRead(c->settings->readTimeout);
      StartSession(std::move(c));
    } catch (...) {
      // What failed (memory, most likely) ends only this connection.
      if (c) Retire(std::move(c));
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
void StartFirstRead(std::unique_ptr<Conn> c) {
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
    if (c->readExpired) return Retire(std::move(c));
    const std::span<char> room = c->in.PrepareSmall();
    error_code ec;
    const std::size_t n = c->sock.read_some(asio::buffer(room.data(), room.size()), ec);
    if (!ec) {
      c->in.Commit(n);
      c->StartRead(c->settings->readTimeout);  // the request's own window, from its first byte
      return StartSession(std::move(c));
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) return Retire(std::move(c));
    c->reading = true;
    Conn& conn = *c;
    conn.sock.async_read_some(asio::buffer(room.data(), room.size()), IdleWake{std::move(c)});
  }
};

// Serves requests while they come back to back; goes idle or ends the connection. Nothing
// may escape it: an exception would leave the I/O thread's run loop.
SessionTask Session(std::unique_ptr<Conn> owned) {
  Conn& c = *owned;
  while (true) {
    // One request: its head (read further only when the buffer lacks its end), then the
    // answer, in this coroutine's own frame.
    bool keep = false;
    try {
      do {
        HeadScanner scan;
        std::size_t headLen = scan.Scan(c.in.View());
        if (headLen == 0) headLen = co_await ReadHead(c, scan);
        if (headLen == 0) break;
        if (headLen > kHeadLimit) {
          co_await SendEarly(c, 431, {});
          break;
        }
        c.fresh = false;
        std::unique_ptr<RequestState> state = std::make_unique<RequestState>(
            c, c.in.View().substr(scan.Skipped(), headLen - scan.Skipped()));
        c.in.Consume(headLen);
        ParsedHead& ph = state->ph;
        if (ph.status != 0 && ph.status != 417) {
          // The parsed head (a long target, maybe) is not kept while the answer goes out and
          // the input drains; the detail is static text.
          const int status = ph.status;
          const std::string_view detail = ph.detail;
          state.reset();
          co_await SendEarly(c, status, detail);
          break;
        }
        c.writeDeadline = Clock::now() + c.settings->writeTimeout;
        c.writeActive = true;
        if (ph.body == BodyKind::kNone || ph.bodyUnreadable) c.readActive = false;
        c.Arm();

        // Answers it through the handler (or the server's own answers).
        Response& ex = state->ex;
        c.ex = &ex;
        if (ph.status == 417) {
          ex.forceClose_ = true;
          ex.Commit(417);
          ex.handlerDone_ = true;
        } else if (ph.req.form == TargetForm::kAsterisk && ph.req.method == "OPTIONS") {
          ex.handlerDone_ = true;
        } else {
          // The handler's task runs in this coroutine; a handler that throws before it
          // returns one fails the same way as one whose task throws.
          try {
            Task<> task = c.settings->handler(ex, ph.req);
            ex.running_ = true;
            co_await std::move(task);
          } catch (...) {
            ex.exc_ = std::current_exception();
          }
          ex.running_ = false;
          ex.handlerDone_ = true;
          // A cancellation stays with the coroutine: the session's own operations must not
          // see it.
          if (ex.cancelled_) co_await asio::this_coro::reset_cancellation_state();
        }
        while (ex.flushing_) {
          if (!ex.wake_) ex.wake_.emplace(c.sock.get_executor(), Clock::time_point::max());
          co_await ex.wake_->async_wait(kTok);
        }
        ex.finished_ = true;
        if (ex.exc_) c.Abort();  // a failing handler ends the connection as it stands
        if (!ex.dead_) {
          // The final flush, written out here: one coroutine less per request.
          if (!ex.headSent_ && !SettleBodyUnread(ex)) co_await DrainBody(c, ex);
          while (!ex.dead_ && !ex.ended_) {
            Outgoing o;
            if (!PrepareSend(ex, true, o)) break;
            c.BeforeWrite();
            error_code ec = WriteNow(c, o);
            if (!ec && o.nb > 0) {
              const std::span rest(o.bufs.data(), o.nb);
              auto [err, n] = co_await asio::async_write(c.sock, rest, kTok);
              ec = err;
            }
            FinishSend(c, ex, o, ec);
          }
        }
        c.ex = nullptr;
        c.writeActive = false;
        c.Arm();
        const bool ok = !ex.dead_ && !c.writeExpired && !ex.exc_;
        keep = ok && ex.keep_ && !ex.lengthMismatch_;
        // The client may still be sending only when the body was left unread, its framing was
        // in doubt or more input is here already; any other close (the client asked for it,
        // HTTP/1.0, the handler's choice) goes straight after the response.
        const bool mayBeSending = ex.settleClose_ || ph.closeAfter || c.in.Size() > 0;
        if (ok && !keep && mayBeSending) co_await Linger(c);
      } while (false);
    } catch (...) {
      c.ex = nullptr;  // what failed (memory, most likely) ends the connection
      keep = false;
    }
    if (!keep) break;
    c.in.Trim();
    if (c.in.Size() == 0) {
      c.StartRead(c.settings->readTimeout);  // the idle wait
      // The coroutine's cancellation state lives in the signal's memory; an idle connection
      // keeps none. Nothing here waits again before the coroutine ends.
      c.cancel.slot().clear();
      asio::post(c.sock.get_executor(), GoIdle{std::move(owned)});
      co_return;
    }
    c.StartRead(c.settings->readTimeout);  // pipelined bytes are already here
  }
  // The coroutine still refers to the connection's cancellation signal while it unwinds:
  // the state is freed later.
  c.readActive = c.writeActive = false;
  error_code ec;
  c.sock.close(ec);
  c.timer.cancel();
  const Executor ex = c.sock.get_executor();
  asio::post(ex, RetireLater{std::move(owned)});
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
  auto conn = std::make_unique<Conn>(std::move(sock), &settings);
  conn->StartRead(settings.readTimeout);
  StartFirstRead(std::move(conn));
  return Error();
}

Error ServeAccepted(asio::io_context& ctx, int fd, const tcp& protocol,
                   const ConnectionSettings& settings) {
  error_code ec;
  Socket sock(ctx.get_executor());
  if (faults::Hit(faults::Point::kRegister)) {
    ec = error_code(ENOSPC, boost::system::system_category());
  } else {
    sock.assign(protocol, fd, ec);
  }
  if (ec) {
    ::close(fd);
    return Error(ec.message());
  }
  asio_internals::MarkAccepted(sock);
  auto conn = std::make_unique<Conn>(std::move(sock), &settings);
  conn->StartRead(settings.readTimeout);  // the first request's window, from the accept
  StartFirstRead(std::move(conn));
  return Error();
}

void OpenReactor(asio::io_context& ctx) {
  const Timer timer(ctx.get_executor());
  const Socket socket(ctx.get_executor());
}

}  // namespace web::httpserver
