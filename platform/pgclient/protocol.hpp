#pragma once

// Framing and encoding of protocol version 3 messages, free of I/O.

#include "platform/base/result.hpp"
#include "platform/pgclient/pgclient.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace web::pgclient {

// The largest backend message accepted, length field included.
inline constexpr std::size_t kMaxMessageLength = 64u << 20;

// One backend message: its type byte and its body (without type and length).
struct Message {
  char type = 0;
  std::string_view body{};
};

enum class FrameStatus { kNeedMore, kComplete, kInvalid };

// Looks for one complete message at the start of `buffered`. kComplete: `message` views
// into `buffered` and `size` is the bytes it takes. kNeedMore: `size` is the total number of
// bytes the message needs (at least the 5-byte header), checked against the bound.
// kInvalid: the length field is negative, too short or above kMaxMessageLength; `err`
// says which.
struct Frame {
  FrameStatus status = FrameStatus::kNeedMore;
  Message message{};
  std::size_t size = 0;
  Error err{};
};
Frame FrameMessage(std::string_view buffered);

// Reads the fields of a message body front to back. A read past the end, a string
// without its terminator or a negative count sets the failed state; later reads then
// return zero values.
class Cursor {
 public:
  explicit Cursor(std::string_view body) : rest_(body) {}
  std::uint8_t Byte();
  std::int16_t Int16();
  std::int32_t Int32();
  std::string_view CString();
  std::string_view Bytes(std::size_t count);
  bool Failed() const noexcept { return failed_; }
  bool AtEnd() const noexcept { return rest_.empty(); }
  // Neither failed nor with bytes left over.
  bool Done() const noexcept { return !failed_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool failed_ = false;
};

// The text of an ErrorResponse or NoticeResponse body: `ERROR: message (SQLSTATE 42P01)`,
// the severity being the non-localised one (V) when present. A malformed body is a
// protocol error.
Result<std::string> DecodeServerError(std::string_view body);

// A protocol fault: `database protocol error: <what>`.
Error ProtocolError(std::string_view what);

// Frontend messages. The string arguments must not hold NUL bytes; the callers check.
std::string StartupMessage(const Config& config);
std::string PasswordMessage(std::string_view password);  // the md5 response
std::string SaslInitialResponse(std::string_view mechanism, std::string_view data);
std::string SaslResponse(std::string_view data);
inline constexpr std::string_view kTerminate{"X\0\0\0\4", 5};

// Parse, Bind, Describe (portal), Execute and Sync for one statement on the unnamed
// statement and portal, parameters and results in text form. Fails when the statement
// holds a NUL byte, there are more than 65535 parameters or the messages would be too long.
Result<std::string> StatementMessages(std::string_view sql, std::span<const Param> params);

}  // namespace web::pgclient
