/*
 * Turns what a handler writes into an HTTP/1.x response on a connection. Write collects body bytes
 * in out_ and moves full blocks to full_; Commit fixes the status and renders the handler's fields
 * into head_. Flush sends it all: before the head it settles the unread request body, then
 * PrepareSend has BuildHead choose the framing and gathers one block, and FinishSend releases it
 * after the write. While the handler runs, Wake starts at most one FlushEarly in the background; a
 * final Flush sends the rest. Both work on the same block queue and flags.
 */
#include "platform/httpserver/internal/response.hpp"

#include "platform/httpserver/internal/ascii.hpp"
#include "platform/httpserver/internal/chunked.hpp"
#include "platform/httpserver/internal/faults.hpp"
#include "platform/httpserver/internal/sniff.hpp"
#include "platform/httpserver/internal/status.hpp"
#include "platform/httpserver/internal/thread_memory.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <span>

namespace web::httpserver::internal {

// One write of a response: the buffers and what they point into.
struct Outgoing {
  // The buffers may point into `prefix` below, so the object must stay where it is until its write
  // is over.
  WriteBuffers out;
  bool sendHead = false;
  // Holds a chunk size line: at most 16 hex digits for a 64-bit size, CR, LF and the NUL that
  // snprintf adds.
  char prefix[24];
};

namespace {

// A response body is held in blocks of at most this size: one is written at a time, and one
// that has gone out is freed, so a client that reads slowly costs what it has not read yet
// and a block.
constexpr std::size_t kOutChunk = 64 * 1024;
// Body bytes held back before the head goes out: a body that ends within them gets a length.
constexpr std::size_t kBufferLimit = 2'048;
// A request body left unread is drained only while it is shorter than this.
constexpr std::uint64_t kDiscardLimit = 262'144;

bool lessIgnoreCase(const Field& a, const Field& b) {
  return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                      [](char x, char y) {
                                        auto lx = static_cast<unsigned char>(x);
                                        auto ly = static_cast<unsigned char>(y);
                                        if (lx >= 'A' && lx <= 'Z') lx += 32;
                                        if (ly >= 'A' && ly <= 'Z') ly += 32;
                                        return lx < ly;
                                      });
}

bool parseDigits(std::string_view s, std::uint64_t& out) {
  // Eighteen digits stay below 10^18, which fits 64 bits, so the loop needs no overflow check. On
  // failure `out` is left alone.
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
std::string_view decimal(char (&buf)[24], std::uint64_t v) {
  // The longest 64-bit value has 20 digits, so 24 bytes suffice. The returned view points into
  // `buf`, which must outlive it.
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return {p, static_cast<std::size_t>(buf + sizeof buf - p)};
}

void appendStatusLine(std::string& h, bool http10, int status) {
  h += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char code[24];
  const std::string_view digits = decimal(code, static_cast<std::uint64_t>(status));
  h += digits;
  h += ' ';
  if (const std::string_view reason = ReasonPhrase(status); !reason.empty()) {
    h += reason;
  } else {
    // A status without a reason phrase gets a made-up one, in the manner of "299 status code 299".
    h += "status code ";
    h += digits;
  }
  h += "\r\n";
}

// A field whose value the server made itself.
void appendServerField(std::string& h, std::string_view name, std::string_view value) {
  h.append(name);
  h.append(": ", 2);
  h.append(value);
  h.append("\r\n", 2);
}

void appendField(std::string& h, std::string_view name, std::string_view value) {
  h.append(name);
  h.append(": ", 2);
  const std::size_t at = h.size();
  h.append(value);
  // A value must not be able to end the field or the head early.
  bool clean = true;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // CR, LF and NUL are all at most 13, so the outer test lets ordinary text through with one
    // comparison per byte.
    if (u <= '\r') clean &= u != '\r' && u != '\n' && u != '\0';
  }
  if (!clean) {
    // Starts at the value, leaving earlier fields untouched. Each bad byte becomes one space, so
    // "a\r\nb" turns into "a  b" and the length stays the same.
    for (std::size_t i = at; i < h.size(); ++i) {
      const char c = h[i];
      if (c == '\r' || c == '\n' || c == '\0') h[i] = ' ';
    }
  }
  h.append("\r\n", 2);
}

// The fields in name order, equal names in the order of addition.
void sortFields(const Header::FieldList& fields, std::vector<Field>& out) {
  out.clear();
  out.reserve(fields.size());
  for (const Field f : fields) out.push_back(f);
  const auto less = [](const Field& a, const Field& b) { return lessIgnoreCase(a, b); };
  if (out.size() > 32) {
    std::stable_sort(out.begin(), out.end(), less);
    return;
  }
  // Handlers set few fields: an insertion sort, stable, needs no extra memory.
  for (std::size_t i = 1; i < out.size(); ++i) {
    const Field f = out[i];
    std::size_t j = i;
    // Moves only past strictly greater names, which keeps equal names in their order of addition.
    for (; j > 0 && less(f, out[j - 1]); --j) out[j] = out[j - 1];
    out[j] = f;
  }
}

}  // namespace

Response::Response(ResponsePort port, ParsedHead& ph)
    : port_(port),
      ph_(ph),
      isHead_(ph.req.method == "HEAD"),
      http10_(ph.req.major == 1 && ph.req.minor == 0) {
  SpareStrings& spares = SpareStrings::Mine();
  spares.Take(head_);
  spares.Take(out_);
  HeaderMemory::Take(header_);
}

// Three strings go back although the constructor took two: PrepareSend swaps storage between out_
// and sending_, so either may hold memory worth keeping.
Response::~Response() {
  SpareStrings& spares = SpareStrings::Mine();
  spares.Give(head_);
  spares.Give(out_);
  spares.Give(sending_);
}

bool Response::Write(std::string_view bytes) {
  if (dead_ || finished_) return false;
  // A handler that writes without setting a status gets 200; its fields are fixed from here on.
  if (!committed_) Commit(200);
  if (noBody_) return false;
  total_ += bytes.size();
  if (isHead_) {
    // A HEAD response sends no body, so just the first kSniffLen bytes are kept, for guessing the
    // media type; total_ still counts everything.
    if (sniff_.size() < kSniffLen) sniff_.append(bytes.substr(0, kSniffLen - sniff_.size()));
  } else {
    Append(bytes);
  }
  if (!headSent_) {
    // Exactly 2048 bytes are still held back; the 2049th makes the head due. headDue_ then keeps
    // BuildHead from treating the body as a short one.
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
    // out_ is always shorter than a block here, so take is at least 1. With 60 KiB held, a write
    // of 10 KiB adds 4 KiB, queues the full block and puts the other 6 KiB in a new one.
    const std::size_t take = std::min(bytes.size(), kOutChunk - out_.size());
    const std::size_t need = out_.size() + take;
    if (need > out_.capacity()) {
      // Grown by hand: the string's own growth would go past the block size.
      std::string bigger;
      // Doubles the capacity, but not past a block: 2000 bytes of capacity and a need of 3000 give
      // 4000, while 40000 would give 65536.
      bigger.reserve(std::min(std::max(need, 2 * out_.capacity()), kOutChunk));
      bigger.append(out_);
      out_.swap(bigger);
    }
    out_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (out_.size() == kOutChunk) {
      // Entries before next_ have been sent. Once that is true of the whole queue it starts
      // afresh, so it does not grow with the length of the response.
      if (next_ == full_.size()) {
        full_.clear();
        next_ = 0;
      }
      full_.push_back(std::move(out_));
      out_ = std::string();
    }
  }
}

void Response::Commit(int status) {
  committed_ = true;
  status_ = status;
  // These statuses have no body by the HTTP rules; Write then returns false and BuildHead
  // announces no framing.
  noBody_ = (status >= 100 && status < 200) || status == 204 || status == 304;
  const Header::FieldList fields = header_.Fields();
  // Must run before keepHandlerLength is worked out, as it sets handlerLength_ and handlerTE_.
  NoteFields(fields);
  // A body-less status drops the handler's length; so does a Transfer-Encoding field.
  const bool keepHandlerLength = !noBody_ && handlerLength_ && !handlerTE_;

  std::string& h = head_;
  // Each field takes 4 bytes beyond name and value, for ": " and CRLF; the fixed part leaves room
  // for the status line and the fields that BuildHead adds.
  std::size_t want = 160;
  for (const Field f : fields) want += f.name.size() + f.value.size() + 4;
  h.clear();
  h.reserve(want);
  appendStatusLine(h, http10_, status_);
  std::vector<Field>& sorted = FieldOrder::Mine();
  sortFields(fields, sorted);
  for (const Field& f : sorted) {
    // Connection and Transfer-Encoding are left out because BuildHead writes its own. A name that
    // is not a token is dropped, as it could break the syntax of the head.
    if (!IsToken(f.name) || EqualsIgnoreCase(f.name, "connection") ||
        EqualsIgnoreCase(f.name, "transfer-encoding") ||
        (EqualsIgnoreCase(f.name, "content-length") && !keepHandlerLength) ||
        (status_ == 304 && EqualsIgnoreCase(f.name, "content-type"))) {
      continue;
    }
    appendField(h, f.name, f.value);
  }
  FieldOrder::Done(sorted);
}

void Response::NoteFields(const Header::FieldList& fields) {
  for (const Field f : fields) {
    if (EqualsIgnoreCase(f.name, "content-length")) {
      // The first length that parses wins: the || skips later ones, and a value such as "abc"
      // leaves declared_ untouched.
      handlerLength_ = handlerLength_ || parseDigits(f.value, declared_);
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
}

// Appends the server's fields and the closing empty line to head_, so it must run once per
// response; headSent_ in PrepareSend sees to that. `final` means that the handler will write no
// more.
void Response::BuildHead(bool final) {
  if (!committed_) Commit(200);
  bool autoLength = false;
  if (noBody_) {
    framing_ = Framing::kNone;
  } else if (isHead_) {
    framing_ = Framing::kNone;
    // For HEAD a length is given only if the handler wrote between 1 and 2048 bytes and set none
    // itself. A total of 0 gives no length, since a handler may skip the body for HEAD.
    autoLength = final && !handlerLength_ && !handlerTE_ && total_ >= 1 && total_ <= kBufferLimit;
  } else if (handlerLength_ && !handlerTE_) {
    framing_ = Framing::kLength;
  } else if (final && !headDue_ && !handlerTE_) {
    framing_ = Framing::kLength;
    declared_ = total_;
    autoLength = true;
  } else {
    // HTTP/1.0 has no chunked coding, so there the end of the connection marks the end of the
    // body.
    framing_ = http10_ ? Framing::kClose : Framing::kChunked;
  }
  const bool sniff = !hasType_ && !hasEncoding_ && !handlerTE_ && !noBody_ && total_ >= 1;

  // Has to follow the choice of framing_, which decides whether an HTTP/1.0 connection can stay
  // open.
  const std::string_view connection = DecideReuse();

  // `head_` holds the status line and the handler's fields since the commit.
  std::string& h = head_;
  if (!hasDate_) appendServerField(h, "Date", HttpDate());
  if (autoLength) {
    char digits[24];
    appendServerField(h, "Content-Length", decimal(digits, total_));
  }
  if (sniff) {
    // Nothing has been sent before the head, so the first queued block, or out_ if there is none,
    // holds the start of the body.
    const std::string_view body = isHead_              ? std::string_view(sniff_)
                                  : next_ < full_.size() ? std::string_view(full_[next_])
                                                         : std::string_view(out_);
    appendServerField(h, "Content-Type", SniffMediaType(body.substr(0, kSniffLen)));
  }
  if (!connection.empty()) appendServerField(h, "Connection", connection);
  if (framing_ == Framing::kChunked) appendServerField(h, "Transfer-Encoding", "chunked");
  h += "\r\n";
}

std::string_view Response::DecideReuse() {
  const bool serverClose = settleClose_ || ph_.closeAfter || handlerClose_ || forceClose_;
  // Chunked is missing here without effect: the result matters only for HTTP/1.0, which is not
  // given that framing.
  const bool selfDelimiting = framing_ == Framing::kLength || isHead_ || noBody_;
  const bool lengthClose = http10_ && !selfDelimiting;
  keep_ = !serverClose && !ph_.clientClose && !lengthClose;
  if (forceClose_) return "close";
  if (http10_) {
    if (keep_) return "keep-alive";
    // Closing is the default in HTTP/1.0, so it is spelled out only to a client that asked for
    // keep-alive and is refused by the server.
    if (ph_.keepAliveAsked && serverClose) return "close";
    return {};
  }
  return keep_ ? std::string_view() : std::string_view("close");
}

// Returns true when nothing has to be read, setting settleClose_ if unread bytes would spoil the
// connection for a next request; false asks the caller to run DrainBody.
bool Response::SettleBodyUnread() {
  const ParsedHead& ph = ph_;
  if (forceClose_ || ph.bodyUnreadable) {
    settleClose_ = true;
    return true;
  }
  if (ph.body == BodyKind::kNone || (ph.body == BodyKind::kLength && ph.length == 0)) {
    return true;
  }
  // A client waiting for 100 Continue may not send its body at all, so reading for it could stall.
  // A declared length of 262143 is still drained, 262144 closes the connection.
  if (ph.expectContinue || (ph.body == BodyKind::kLength && ph.length >= kDiscardLimit)) {
    settleClose_ = true;
    return true;
  }
  return false;
}

Task<> Response::DrainBody() {
  const ParsedHead& ph = ph_;
  InBuffer& in = port_.In();
  if (ph.body == BodyKind::kLength) {
    std::uint64_t remaining = ph.length;
    while (true) {
      // Takes no more than the body has left, so bytes of a following request stay in the buffer.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, in.Size()));
      in.Consume(take);
      remaining -= take;
      if (remaining == 0) break;
      const bool more = co_await port_.ReadMore();
      if (!more) {
        settleClose_ = true;
        break;
      }
    }
  } else {
    ChunkedReader reader;
    while (true) {
      const ChunkedReader::Step step = reader.Feed(in.View());
      in.Consume(step.consumed);
      // A chunked body does not tell its size in advance, so the limit is tested after each step
      // against what the chunks have declared so far.
      if (step.state == ChunkedReader::State::kError || reader.Declared() >= kDiscardLimit) {
        settleClose_ = true;
        break;
      }
      if (step.state == ChunkedReader::State::kDone) break;
      const bool more = co_await port_.ReadMore();
      if (!more) {
        settleClose_ = true;
        break;
      }
    }
  }
  port_.BodyDone();
}

bool Response::PrepareSend(bool final, Outgoing& o) {
  if (dead_) return false;
  if (!headSent_) {
    BuildHead(final);
    // Set before the write begins, so the head is built once even if that write fails.
    headSent_ = true;
    o.sendHead = true;
  }
  if (next_ < full_.size()) {
    sending_ = std::move(full_[next_++]);  // the block that went out before is freed
  } else {
    sending_.clear();
    // Hands the emptied storage of sending_ to out_, so small writes can go on without a new
    // allocation.
    sending_.swap(out_);
  }
  // Asked after the block has been taken out, so Unsent covers just what remains behind it.
  const bool last = final && !Unsent();
  if (last) ended_ = true;
  if (framing_ == Framing::kNone) {
    sending_.clear();
  } else if (framing_ == Framing::kLength) {
    const std::uint64_t room = declared_ - sent_;
    if (sending_.size() > room) {
      // A body longer than declared is cut: with 10 declared, 8 sent and 5 at hand, 2 go out. More
      // would be read as the start of the next response.
      sending_.resize(static_cast<std::size_t>(room));
      lengthMismatch_ = true;
    }
    sent_ += sending_.size();
    if (last && sent_ != declared_) lengthMismatch_ = true;
  }
  const bool chunked = framing_ == Framing::kChunked;
  std::size_t prefixLen = 0;
  // An empty block gets no size line, because a chunk of size 0 would end the body. A full block
  // of 65536 bytes gets "10000\r\n".
  if (chunked && !sending_.empty()) {
    prefixLen = static_cast<std::size_t>(
        std::snprintf(o.prefix, sizeof o.prefix, "%zx\r\n", sending_.size()));
  }
  // The order is the wire order. The buffers refer to head_, o.prefix and sending_, which must not
  // change until the write is over and FinishSend runs.
  if (o.sendHead) o.out.Add(asio::buffer(head_));
  if (prefixLen > 0) o.out.Add(asio::buffer(o.prefix, prefixLen));
  if (!sending_.empty()) o.out.Add(asio::buffer(sending_));
  if (prefixLen > 0) o.out.Add(asio::buffer("\r\n", 2));
  if (last && chunked) o.out.Add(asio::buffer("0\r\n\r\n", 5));
  return o.out.n > 0;
}

void Response::FinishSend(const Outgoing& o, const error_code& ec) {
  sending_.clear();
  if (o.sendHead) SpareStrings::Mine().Give(head_);
  if (ec) port_.Abort();
}

Task<> Response::Flush(bool final) {
  // The final flush runs until the response has ended or died. An early one stops as soon as the
  // handler is done, leaving the rest to the final flush, or when nothing is due.
  while (final ? !dead_ && !ended_ : !handlerDone_ && Due()) {
    // Must come before the head is built: the outcome can set settleClose_, which DecideReuse
    // turns into the Connection field.
    if (!headSent_ && !SettleBodyUnread()) co_await DrainBody();
    Outgoing o;
    if (!PrepareSend(final, o)) break;
    error_code ec = port_.WriteNow(o.out);
    // Waits only if the immediate write left something over.
    if (!ec && o.out.n > 0) {
      auto [err, n] = co_await port_.WriteRest(o.out);
      ec = err;
    }
    FinishSend(o, ec);
  }
}

Task<> Response::FlushEarly() {
  // Started from the handler's Write: it writes once the handler yields, as a write that
  // fails must not cancel a handler that is not waiting for anything.
  try {
    co_await asio::post(port_.GetExecutor(), asio::use_awaitable);
    if (Fails(port_.Faults(), FaultPlan::Point::kEarlyFlush)) throw std::bad_alloc();
    co_await Flush(false);
  } catch (...) {
    // What failed (memory, most likely) ends the response as it stands, as a failed write
    // does; the session must still learn that the writer is done.
    port_.Abort();
  }
  // Cleared before the wake-up, so that whoever waits on wake_ finds the writer gone.
  flushing_ = false;
  if (wake_) wake_->cancel();
}

void Response::Abandon() {
  // Set first, so that Write refuses further bytes and Flush stops at its next check.
  dead_ = true;
  if (running_) {
    cancelled_ = true;
    port_.CancelHandler();
  }
  Wake();
}

void Response::Wake() {
  if (running_ && !flushing_ && Due()) {
    // Set before the coroutine is spawned, so a second Wake cannot start another; if spawning
    // throws, it is taken back and the connection is aborted.
    flushing_ = true;
    try {
      asio::co_spawn(port_.GetExecutor(), FlushEarly(), asio::detached);
    } catch (...) {
      flushing_ = false;
      port_.Abort();
    }
  }
  // Done whether or not a flush was started, since a waiter may be interested in any change of
  // state.
  if (wake_) wake_->cancel();
}

}  // namespace web::httpserver::internal
