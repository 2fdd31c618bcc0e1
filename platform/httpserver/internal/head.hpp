#pragma once

// Request-head reading for the server, as pure functions over bytes (no I/O), so that the
// connection code only moves bytes and the rules can be tested and fuzzed in isolation.

#include "platform/httpserver/httpserver.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web::httpserver::internal {

inline constexpr std::size_t kHeadLimit = 1'052'672;

// Finds where a request head ends in the bytes received so far. Feed it the whole
// unconsumed input each time (the prefix it has seen must not change); it resumes where it
// stopped, so a head that trickles in is scanned once.
class HeadScanner {
 public:
  // The length of the complete head (leading empty lines included), or 0 while incomplete.
  std::size_t Scan(std::string_view data);
  // Whether a byte of a request (other than skipped empty lines) has been seen.
  bool Started() const noexcept { return started_; }
  // Bytes of skipped empty lines before the request line.
  std::size_t Skipped() const noexcept { return skip_; }

 private:
  std::size_t skip_ = 0;
  std::size_t lineStart_ = 0;
  std::size_t pos_ = 0;
  bool started_ = false;
};

enum class BodyKind { kNone, kLength, kChunked };

// The outcome of parsing one head. `status` 0 means the request goes on; otherwise it is
// the early answer (400, 417, 501, 505) with `detail` for the detailed forms.
struct ParsedHead {
  int status = 0;
  std::string_view detail;
  Request req;
  BodyKind body = BodyKind::kNone;
  std::uint64_t length = 0;       // kLength: the declared length
  bool closeAfter = false;        // faulty or doubtful framing: never keep the connection
  bool bodyUnreadable = false;    // the body must not be read (HTTP/1.0 with Transfer-Encoding)
  bool expectContinue = false;    // HTTP/1.1 with a 100-continue expectation
  bool clientClose = false;       // the client's Connection fields ask for a close
  bool keepAliveAsked = false;    // HTTP/1.0: keep-alive asked for and no close
};

// Parses `head` (request line through the empty line, leading empty lines already removed).
// Checks run in a fixed order and the first failing one decides `status`; `req` is
// filled as far as parsing got.
ParsedHead ParseHead(std::string_view head);

// Decodes `raw` percent-escapes into `out`; false on a '%' without two hex digits.
bool PercentDecode(std::string_view raw, std::string& out);

bool IsToken(std::string_view s);
// Whether a field value (or a chunk extension) holds no control byte other than HTAB.
bool ValidFieldValue(std::string_view v);
// Whether a comma-separated list holds `token` (case-insensitive, whitespace trimmed).
bool ListHasToken(std::string_view list, std::string_view token);

}  // namespace web::httpserver::internal
