#pragma once

#include "platform/base/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web::httpserver {

struct Field {
  std::string name;
  std::string value;
};

class HeaderMemory;

// Header fields in order of addition; names compare case-insensitively and a name may
// occur several times.
class Header {
 public:
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name by one field with `value`.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Room for `n` fields in all, so that adding them allocates once.
  void Reserve(std::size_t n) { fields_.reserve(n); }
  // The first value of that name, or nullptr when there is none.
  const std::string* Get(std::string_view name) const;
  const std::vector<Field>& Fields() const noexcept { return fields_; }

 private:
  friend class HeaderMemory;  // the server's reuse of finished maps' memory
  std::vector<Field> fields_;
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

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8080;  // 0 picks an ephemeral port
  std::chrono::milliseconds readTimeout{15000};
  std::chrono::milliseconds writeTimeout{15000};
  unsigned ioThreads = 0;  // 0: one per CPU the process may run on
};

// A listening server. Listen binds and listens; Run serves on the I/O threads and returns
// only when serving fails (or after Stop), with that error.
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
