#pragma once

// The response of one request: the writer its handler is given, the framing and the head the
// server derives from what the handler set and wrote, and the writes that carry it out.

#include "platform/base/task.hpp"
#include "platform/httpserver/httpserver.hpp"
#include "platform/httpserver/internal/connection.hpp"
#include "platform/httpserver/internal/head.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web::httpserver::internal {

struct Outgoing;

// The session drives it in this order: the constructor, then either one of the server's own
// answers or the handler between EnterHandler and LeaveHandler, then (once the early writer is
// done) Finish, which writes what is left; the outcome then says whether the connection is
// kept.
class Response final : public ResponseWriter {
 public:
  Response(ResponsePort port, ParsedHead& ph);
  ~Response() override;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  Header& Headers() override { return header_; }
  void WriteHeader(int status) override {
    if (committed_ || finished_) return;
    Commit(status);
  }
  bool Write(std::string_view bytes) override;
  bool Committed() const override { return committed_; }

  // The server's own answers, in place of the handler: 417 with Connection: close, and the
  // empty 200 of OPTIONS *. False when the handler is to answer.
  bool AnswerWithoutHandler() {
    if (ph_.status == 417) {
      forceClose_ = true;
      Commit(417);
    } else if (ph_.req.form != TargetForm::kAsterisk || ph_.req.method != "OPTIONS") {
      return false;
    }
    handlerDone_ = true;
    return true;
  }

  // The handler's task runs in the session coroutine from here...
  void EnterHandler() noexcept { running_ = true; }
  // ...to here, `failure` being what it threw, if anything. True when the handler was
  // cancelled: the cancellation stays with the coroutine, whose own operations must not see it.
  bool LeaveHandler(std::exception_ptr failure) noexcept {
    exc_ = std::move(failure);
    running_ = false;
    handlerDone_ = true;
    return cancelled_;
  }

  // Whether the writer of what fell due while the handler ran is still at work, and what the
  // session waits on until it is done.
  bool EarlyWriterBusy() const noexcept { return flushing_; }
  auto WaitForEarlyWriter() {
    if (!wake_) wake_.emplace(port_.GetExecutor(), Clock::time_point::max());
    return wake_->async_wait(kTok);
  }

  // Takes no more from the handler and writes the rest of the response; a failing handler
  // ends the connection as it stands instead.
  Task<> Finish() {
    finished_ = true;
    if (exc_) port_.Abort();
    return Flush(true);
  }

  // The response can take nothing more: the handler is told to stop.
  void Abandon();

  // The outcome, once finished: whether the whole response went out (the write window aside),
  // whether its framing and fields let the connection serve another request, and whether the
  // request body was left unread (the client may still be sending it).
  bool Completed() const noexcept { return !dead_ && !exc_; }
  bool AllowsReuse() const noexcept { return keep_ && !lengthMismatch_; }
  bool BodyLeftUnread() const noexcept { return settleClose_; }

 private:
  enum class Framing { kNone, kLength, kChunked, kClose };

  // Fixes the status and the handler's fields: what the head will say of them is written
  // into `head_` now, so later changes to the map have no effect.
  void Commit(int status);
  // Notes what the handler's fields say of the framing, the type and the connection.
  void NoteFields(const Header::FieldList& fields);
  // Something is due or the handler's state changed: while the handler runs, what is due
  // goes out through a writer of its own; a session waiting for that writer resumes.
  void Wake();
  bool Due() const { return !dead_ && (headSent_ ? Unsent() : headDue_); }
  bool Unsent() const { return next_ < full_.size() || !out_.empty(); }
  // Appends body bytes to `out_`, moving it to `full_` each time it holds a whole block.
  void Append(std::string_view bytes);
  // Fixes the framing and the connection's fate and writes the head into `head_`.
  void BuildHead(bool final);
  // Whether the connection is kept after this response, once the framing is fixed, and the
  // Connection field's value that says so (empty: none is sent).
  std::string_view DecideReuse();
  // Settles the unread request body without reading it where it can (there is none, or the
  // connection is to close after the response); false when it has to be drained.
  bool SettleBodyUnread();
  // Reads and discards the unread request body before the response head goes out.
  Task<> DrainBody();
  // Puts what is due into `o`: the head once it is due (the body settled already), then the
  // next block of body bytes; with `final`, after the last block, the end of the body. False
  // when there is nothing to send.
  bool PrepareSend(bool final, Outgoing& o);
  void FinishSend(const Outgoing& o, const error_code& ec);
  // Sends what is due, settling the body before the head: with `final`, everything up to the
  // end of the response; otherwise, while the handler runs, what has fallen due.
  Task<> Flush(bool final);
  // The early writer: writes what falls due while the handler still runs.
  Task<> FlushEarly();

  ResponsePort port_;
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
  Framing framing_ = Framing::kNone;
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

}  // namespace web::httpserver::internal
