#pragma once

#include "platform/base/result.hpp"
#include "platform/base/task.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web::httpserver {

// A header field as a view into the Header that holds it, valid until that Header changes.
struct Field {
  std::string_view name;
  std::string_view value;
};

namespace internal {
class FaultPlan;
class HeaderMemory;
struct HeaderBuilder;
}  // namespace internal

// Header fields in order of addition; names compare case-insensitively and a name may
// occur several times. The fields' bytes are held in one block, back to back, with eight
// bytes of bookkeeping per field, so that a request head of many short fields costs little
// more than its own size.
class Header {
 public:
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name by one field with `value`.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Room for `n` fields whose names and values take `bytes` in all, so that adding them
  // allocates once.
  void Reserve(std::size_t n, std::size_t bytes) {
    slots_.reserve(n);
    bytes_.reserve(bytes);
  }
  // The first value of that name, or nullopt when there is none.
  std::optional<std::string_view> Get(std::string_view name) const;

  // The fields in order, as views (see Field).
  class FieldList {
   public:
    class iterator {
     public:
      using value_type = Field;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      Field operator*() const { return h_->At(i_); }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++i_;
        return old;
      }
      bool operator==(const iterator& o) const { return i_ == o.i_; }

     private:
      friend class FieldList;
      iterator(const Header* h, std::size_t i) : h_(h), i_(i) {}
      const Header* h_ = nullptr;
      std::size_t i_ = 0;
    };
    std::size_t size() const noexcept { return h_->slots_.size(); }
    bool empty() const noexcept { return h_->slots_.empty(); }
    Field operator[](std::size_t i) const { return h_->At(i); }
    iterator begin() const { return {h_, 0}; }
    iterator end() const { return {h_, size()}; }

   private:
    friend class Header;
    explicit FieldList(const Header* h) : h_(h) {}
    const Header* h_;
  };
  FieldList Fields() const noexcept { return FieldList(this); }

 private:
  friend class internal::HeaderMemory;   // the server's reuse of finished maps' memory
  friend struct internal::HeaderBuilder;  // the head parser's in-place building
  // Field i: its name's first byte in `bytes_` and the name's length; its value runs from
  // the end of the name to the next field's first byte (or the end of `bytes_`).
  struct Slot {
    std::uint32_t at;
    std::uint32_t nameLen;
  };
  Field At(std::size_t i) const noexcept {
    const Slot s = slots_[i];
    const std::size_t end = i + 1 < slots_.size() ? slots_[i + 1].at : bytes_.size();
    const std::string_view all(bytes_.data() + s.at, end - s.at);
    return {all.substr(0, s.nameLen), all.substr(s.nameLen)};
  }
  // Removes field i's bytes and slot.
  void Erase(std::size_t i);
  std::string bytes_;
  std::vector<Slot> slots_;
};

enum class TargetForm { kOrigin, kAsterisk, kAbsolute, kAuthority };

// One parsed request head, as the handler sees it.
struct Request {
  std::string method;     // case-sensitive token
  std::string target;     // the raw request-target
  TargetForm form = TargetForm::kOrigin;
  std::string scheme;     // absolute-form: lower case
  std::string authority;  // absolute- and authority-form: as received
  std::string path;       // percent-decoded path: bytes, not necessarily UTF-8
  std::string rawQuery;   // after the first '?', not decoded
  bool hasQuery = false;  // whether the target had a '?'
  int major = 1;
  int minor = 1;
  Header header;
  // Route variables, attached by the router: name and the bytes matched in `path`.
  std::vector<std::pair<std::string, std::string>> vars;
};

// What a handler answers through. Writes never block: they append to the response and
// report false once the response can take nothing more (the client went away, the write
// window ended, the handler was cancelled); a handler then takes its error path.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The handler's header map; copied at commit, later changes have no effect.
  virtual Header& Headers() = 0;
  // Sets the status and commits; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; the first call commits with status 200 if none was set.
  virtual bool Write(std::string_view bytes) = 0;
  // Whether the status and header map are fixed already.
  virtual bool Committed() const = 0;
};

// The error response: plain-text type, nosniff, the status, then `message` and a newline.
// After a commit only the text and newline are appended to the body.
void WriteError(ResponseWriter& wr, int status, std::string_view message);

// The server's only handler. The request and writer live in the connection's frame until
// the returned task completes; the task is cancelled (per-operation cancellation of the
// coroutine) when the write window ends or a write to the client fails. The handler runs on
// its connection's I/O thread. Once cancelled, its pending operation completes with
// operation_aborted, every later Write returns false, and a later co_await on an operation
// throws operation_aborted (Asio's rule for a cancelled coroutine); a handler that throws
// ends only its own connection.
using Handler = std::function<Task<>(ResponseWriter&, Request&)>;

// Where to listen and for how long to wait. The windows have no default: a program states
// its own, and a window that is zero or negative is refused.
struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks an ephemeral port
  std::chrono::milliseconds readTimeout{0};
  std::chrono::milliseconds writeTimeout{0};
  unsigned ioThreads = 0;  // 0: one per CPU the process may run on
  // Tests only: the failures to make happen (internal/faults.hpp); none in production.
  std::shared_ptr<internal::FaultPlan> faults;
};

// A listening server. Listen binds and listens; Run serves on the I/O threads and returns
// only when serving fails (or after Stop), with that error. Listen fails with
// "read and write windows must be positive" when readTimeout or writeTimeout is not.
class Server {
 public:
  static Result<std::unique_ptr<Server>> Listen(Options options, Handler handler);
  virtual ~Server() = default;
  virtual std::uint16_t Port() const = 0;
  virtual Error Run() = 0;
  // Ends Run from any thread; Run then returns an empty Error.
  virtual void Stop() = 0;
};

// Listen and Run in one: the error that ended serving.
Error Serve(Options options, Handler handler);

// Raises the process's open-file soft limit to its hard limit.
void RaiseOpenFileLimit();

}  // namespace web::httpserver
