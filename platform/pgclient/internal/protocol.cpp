/*
 * Builds the messages the client sends and takes apart those the server sends, working on byte
 * strings alone. Outgoing messages are appended to a string: begin writes the type and a
 * placeholder length, the body follows, and finish patches the length in. Incoming bytes go
 * through FrameMessage, which finds one whole message, and then through a Cursor that reads its
 * fields. The Cursor's failed state is sticky, so a decoder can read several fields and check once
 * at the end. Returned messages and fields are views into the caller's buffer, which must stay
 * alive and unchanged while they are used.
 */
#include "platform/pgclient/internal/protocol.hpp"

#include <limits>

namespace web::pgclient {

namespace {

// Frontend messages are kept well below the 1 GiB the server accepts.
constexpr std::size_t kMaxFrontendMessage = 512u << 20;

// Integers travel with the most significant byte first, whatever the machine's own order: protocol
// version 3.0, 0x00030000, becomes the bytes 0, 3, 0, 0.
void putInt32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void putInt16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// A NUL inside s would end the field early for the reader, hence the callers' duty to rule it out.
void putCString(std::string& out, std::string_view s) {
  out.append(s);
  out.push_back('\0');
}

// Starts a message of `type`; finish() fills in the length.
std::size_t begin(std::string& out, char type) {
  out.push_back(type);
  // The returned position is that of the length field, just after the type byte, and is what
  // finish expects.
  const std::size_t at = out.size();
  putInt32(out, 0);
  return at;
}

void finish(std::string& out, std::size_t at) {
  // The length counts its own four bytes and the body but not the type byte, so a message without
  // a body, such as Sync, states 4.
  const auto length = static_cast<std::uint32_t>(out.size() - at);
  out[at] = static_cast<char>(length >> 24);
  out[at + 1] = static_cast<char>(length >> 16);
  out[at + 2] = static_cast<char>(length >> 8);
  out[at + 3] = static_cast<char>(length);
}

// Needs at least four bytes in s. The casts through unsigned char keep bytes of 0x80 and above
// from being sign-extended into the higher bits.
std::uint32_t readUint32(std::string_view s) {
  return (std::uint32_t{static_cast<unsigned char>(s[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(s[3])};
}

}  // namespace

// While the message is incomplete the caller gets kNeedMore and a size to read up to: first 5 for
// the header, then, once the length is known, the full size.
Frame FrameMessage(std::string_view buffered) {
  Frame frame;
  if (buffered.size() < 5) {
    frame.size = 5;
    return frame;
  }
  const std::uint32_t length = readUint32(buffered.substr(1, 4));
  // The field is a signed 32-bit number on the wire, so an unsigned reading above 2147483647 is a
  // negative length.
  if (length > std::uint32_t{std::numeric_limits<std::int32_t>::max()}) {
    frame.status = FrameStatus::kInvalid;
    frame.err = ProtocolError("negative message length");
    return frame;
  }
  // The length includes its own four bytes, so 4 means an empty body, and anything less would make
  // length - 4 below wrap around.
  if (length < 4) {
    frame.status = FrameStatus::kInvalid;
    frame.err = ProtocolError("message length " + std::to_string(length) + " is too short");
    return frame;
  }
  // Adds the type byte, which the length leaves out. A ReadyForQuery states 5, takes 6 bytes in
  // all and has a body of 1.
  frame.size = std::size_t{length} + 1;
  if (buffered.size() < frame.size) return frame;
  frame.status = FrameStatus::kComplete;
  frame.message = Message{buffered[0], buffered.substr(5, length - 4)};
  return frame;
}

// A zero result can be a real zero byte or a failed read; only Failed or Done tells them apart.
// The same holds for the other readers.
std::uint8_t Cursor::Byte() {
  const std::string_view b = Bytes(1);
  return b.empty() ? 0 : static_cast<std::uint8_t>(b[0]);
}

std::int16_t Cursor::Int16() {
  const std::string_view b = Bytes(2);
  if (b.empty()) return 0;
  return static_cast<std::int16_t>((static_cast<unsigned char>(b[0]) << 8) |
                                   static_cast<unsigned char>(b[1]));
}

std::int32_t Cursor::Int32() {
  const std::string_view b = Bytes(4);
  if (b.empty()) return 0;
  return static_cast<std::int32_t>(readUint32(b));
}

// Returns the text without its NUL but steps over the NUL too. An empty string in the body is a
// success, unlike a missing terminator.
std::string_view Cursor::CString() {
  if (failed_) return {};
  const std::size_t end = rest_.find('\0');
  if (end == std::string_view::npos) {
    failed_ = true;
    rest_ = {};
    return {};
  }
  const std::string_view s = rest_.substr(0, end);
  rest_.remove_prefix(end + 1);
  return s;
}

std::string_view Cursor::Bytes(std::size_t count) {
  // A negative count converted to std::size_t becomes huge and so fails here as well. Dropping the
  // rest makes later reads fail instead of resuming in the middle of a field.
  if (failed_ || rest_.size() < count) {
    failed_ = true;
    rest_ = {};
    return {};
  }
  const std::string_view b = rest_.substr(0, count);
  rest_.remove_prefix(count);
  return b;
}

Result<std::string> DecodeServerError(std::string_view body) {
  Cursor cur(body);
  std::string_view severity, localSeverity, code, message;
  for (;;) {
    const std::uint8_t field = cur.Byte();
    if (cur.Failed()) break;
    if (field == 0) break;
    // Read before the switch so that the value of a field code not used here is skipped too,
    // leaving the cursor at the next code.
    const std::string_view value = cur.CString();
    switch (field) {
      case errorfield::kSeverity: severity = value; break;
      case errorfield::kLocalSeverity: localSeverity = value; break;
      case errorfield::kCode: code = value; break;
      case errorfield::kMessage: message = value; break;
      default: break;
    }
  }
  // The loop ends on the zero byte or on a failed read. Done accepts only the first, and only when
  // nothing follows that byte.
  if (!cur.Done()) return {.err = ProtocolError("malformed error or notice message")};
  if (severity.empty()) severity = localSeverity;
  if (severity.empty()) severity = "ERROR";
  std::string text(severity);
  text += ": ";
  text += message;
  if (!code.empty()) {
    text += " (SQLSTATE ";
    text += code;
    text += ')';
  }
  return {std::move(text)};
}

Error ProtocolError(std::string_view what) {
  return Error("database protocol error: " + std::string(what));
}

// The startup packet has no type byte, so the length sits at position 0 and finish counts the
// entire string. Name and value pairs follow the version, and a single zero byte closes the list.
std::string StartupMessage(const Config& config) {
  std::string out;
  putInt32(out, 0);
  putInt32(out, kProtocolVersion);
  putCString(out, "user");
  putCString(out, config.user);
  if (!config.dbname.empty()) {
    putCString(out, "database");
    putCString(out, config.dbname);
  }
  if (!config.applicationName.empty()) {
    putCString(out, "application_name");
    putCString(out, config.applicationName);
  }
  putCString(out, "client_encoding");
  putCString(out, "UTF8");
  // ParseTimestamp reads only the ISO form of dates, so the session has to ask for it here.
  putCString(out, "DateStyle");
  putCString(out, "ISO");
  out.push_back('\0');
  finish(out, 0);
  return out;
}

std::string PasswordMessage(std::string_view password) {
  std::string out;
  const std::size_t at = begin(out, frontend::kPassword);
  putCString(out, password);
  finish(out, at);
  return out;
}

std::string SaslInitialResponse(std::string_view mechanism, std::string_view data) {
  std::string out;
  const std::size_t at = begin(out, frontend::kPassword);
  putCString(out, mechanism);
  // The data has no terminator, so its length is sent ahead of it. In SaslResponse the data is the
  // whole body and the message length is enough.
  putInt32(out, static_cast<std::uint32_t>(data.size()));
  out.append(data);
  finish(out, at);
  return out;
}

std::string SaslResponse(std::string_view data) {
  std::string out;
  const std::size_t at = begin(out, frontend::kPassword);
  out.append(data);
  finish(out, at);
  return out;
}

// All five messages go out as one string, so the statement needs no waiting between steps. Every
// check comes before the first byte is built, and a failure returns no partial output.
Result<std::string> StatementMessages(std::string_view sql, std::span<const Param> params) {
  if (sql.find('\0') != std::string_view::npos) {
    return {.err = Error("the statement text holds a NUL byte")};
  }
  // The count is sent in 16 bits: 65536 would wrap to 0.
  if (params.size() > 65535) {
    return {.err = Error("a statement takes at most 65535 parameters, not " +
                         std::to_string(params.size()))};
  }
  std::size_t paramBytes = 0;
  for (const Param& p : params) {
    if (!p.null) paramBytes += p.text.size();
  }
  // The two sizes are limited separately because the statement travels in Parse and the values in
  // Bind, each a message with its own length.
  if (sql.size() > kMaxFrontendMessage || paramBytes > kMaxFrontendMessage) {
    return {.err = Error("the statement or its parameters are too long to send")};
  }
  const auto count = static_cast<std::uint16_t>(params.size());
  std::string out;
  // Each parameter costs 8 bytes besides its text: 4 for the type in Parse and 4 for the length in
  // Bind. The 64 covers the fixed parts, which come to 44 bytes.
  out.reserve(64 + sql.size() + paramBytes + 8 * params.size());

  std::size_t at = begin(out, frontend::kParse);
  putCString(out, "");
  putCString(out, sql);
  putInt16(out, count);
  for (const Param& p : params) putInt32(out, p.typeOid);
  finish(out, at);

  at = begin(out, frontend::kBind);
  putCString(out, "");  // portal
  putCString(out, "");  // statement
  putInt16(out, 0);     // no format codes: every parameter in text form
  putInt16(out, count);
  for (const Param& p : params) {
    if (p.null) {
      // NULL is the length -1 with no bytes after it, while an empty text is the length 0, so the
      // server can tell them apart.
      putInt32(out, static_cast<std::uint32_t>(kNullLength));
    } else {
      putInt32(out, static_cast<std::uint32_t>(p.text.size()));
      out.append(p.text);
    }
  }
  putInt16(out, 0);  // no format codes: every result column in text form
  finish(out, at);

  // Describes the portal just bound, so the server reports the result's columns before Execute
  // sends the rows.
  at = begin(out, frontend::kDescribe);
  out.push_back(kDescribePortal);
  putCString(out, "");
  finish(out, at);

  at = begin(out, frontend::kExecute);
  putCString(out, "");
  putInt32(out, 0);  // all rows
  finish(out, at);

  // Sync ends the group: after an error the server skips messages up to it and then answers
  // ReadyForQuery, which puts both sides in step again.
  at = begin(out, frontend::kSync);
  finish(out, at);
  return {std::move(out)};
}

}  // namespace web::pgclient
