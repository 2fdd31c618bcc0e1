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

// The type byte that opens each message the server sends.
namespace backend {
inline constexpr char kAuthentication = 'R';
inline constexpr char kBackendKeyData = 'K';
inline constexpr char kBindComplete = '2';
inline constexpr char kCommandComplete = 'C';
inline constexpr char kDataRow = 'D';
inline constexpr char kEmptyQueryResponse = 'I';
inline constexpr char kErrorResponse = 'E';
inline constexpr char kNoData = 'n';
inline constexpr char kNoticeResponse = 'N';
inline constexpr char kNotificationResponse = 'A';
inline constexpr char kParameterStatus = 'S';
inline constexpr char kParseComplete = '1';
inline constexpr char kReadyForQuery = 'Z';
inline constexpr char kRowDescription = 'T';
}  // namespace backend

// The type byte that opens each message this client sends (the startup and cancel requests
// have none).
namespace frontend {
inline constexpr char kBind = 'B';
inline constexpr char kDescribe = 'D';
inline constexpr char kExecute = 'E';
inline constexpr char kParse = 'P';
// The password, SASLInitialResponse and SASLResponse messages share one type byte.
inline constexpr char kPassword = 'p';
inline constexpr char kSync = 'S';
inline constexpr char kTerminate = 'X';
}  // namespace frontend

// The request code that opens an Authentication message's body.
namespace auth {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kKerberosV5 = 2;
inline constexpr std::int32_t kCleartextPassword = 3;
inline constexpr std::int32_t kMd5Password = 5;
inline constexpr std::int32_t kScmCredential = 6;
inline constexpr std::int32_t kGss = 7;
inline constexpr std::int32_t kGssContinue = 8;
inline constexpr std::int32_t kSspi = 9;
inline constexpr std::int32_t kSasl = 10;
inline constexpr std::int32_t kSaslContinue = 11;
inline constexpr std::int32_t kSaslFinal = 12;
}  // namespace auth

// The transaction status a ReadyForQuery body carries.
namespace txstatus {
inline constexpr char kIdle = 'I';
inline constexpr char kInTransaction = 'T';
inline constexpr char kFailed = 'E';
}  // namespace txstatus

// The field codes of an ErrorResponse or NoticeResponse this client reads.
namespace errorfield {
inline constexpr char kSeverity = 'V';  // not localised
inline constexpr char kLocalSeverity = 'S';
inline constexpr char kCode = 'C';  // SQLSTATE
inline constexpr char kMessage = 'M';
}  // namespace errorfield

// What the startup packet and the CancelRequest carry where a message has its type.
inline constexpr std::uint32_t kProtocolVersion = 3u << 16;  // 3.0
inline constexpr std::uint32_t kCancelRequestCode = 80877102;
// The Describe target that names a portal rather than a statement.
inline constexpr char kDescribePortal = 'P';
// The format code of text, the only form this client sends and reads.
inline constexpr std::int16_t kTextFormat = 0;
// The length that stands for NULL in place of a value's bytes.
inline constexpr std::int32_t kNullLength = -1;

// The largest backend message, length field included: any the int32 length field can state.
inline constexpr std::size_t kMaxMessageLength = 0x7FFFFFFF;

// One backend message: its type byte and its body (without type and length).
struct Message {
  char type = 0;
  std::string_view body{};
};

enum class FrameStatus { kNeedMore, kComplete, kInvalid };

// Looks for one complete message at the start of `buffered`. kComplete: `message` views
// into `buffered` and `size` is the bytes it takes. kNeedMore: `size` is the total number of
// bytes the message needs (at least the 5-byte header). kInvalid: the length field is
// negative or too short; `err` says which.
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
// Terminate: its type byte and a length of 4, no body.
inline constexpr std::string_view kTerminate{"X\0\0\0\4", 5};
static_assert(kTerminate[0] == frontend::kTerminate);

// Parse, Bind, Describe (portal), Execute and Sync for one statement on the unnamed
// statement and portal, parameters and results in text form. Fails when the statement
// holds a NUL byte, there are more than 65535 parameters or the messages would be too long.
Result<std::string> StatementMessages(std::string_view sql, std::span<const Param> params);

}  // namespace web::pgclient
