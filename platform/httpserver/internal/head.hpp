#pragma once

// Request-head reading for the server, as pure functions over bytes (no I/O), so that the
// connection code only moves bytes and the rules can be tested and fuzzed in isolation.

#include "platform/httpserver/httpserver.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web::httpserver {

inline constexpr std::size_t kHeadLimit = 1'052'672;
inline constexpr std::size_t kBufferLimit = 2'048;
inline constexpr std::size_t kSniffLen = 512;
inline constexpr std::uint64_t kDiscardLimit = 262'144;
inline constexpr std::size_t kChunkLineLimit = 4'096;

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

// The whole early answer for `status` (400, 431, 501, 505) with optional detail: fixed
// shape, HTTP/1.1, Connection: close, `date` as the Date value.
std::string EarlyAnswer(int status, std::string_view detail, std::string_view date);

// Decodes `raw` percent-escapes into `out`; false on a '%' without two hex digits.
bool PercentDecode(std::string_view raw, std::string& out);

// Incremental reader of a chunked request body that only counts the data bytes. Feed the
// unconsumed input; it reports how many bytes it consumed (it never consumes a partial line).
class ChunkedReader {
 public:
  enum class State { kMore, kDone, kError };
  struct Step {
    std::size_t consumed = 0;
    State state = State::kMore;
  };
  Step Feed(std::string_view data);
  // Sum of the chunk sizes declared so far (data may still be on its way).
  std::uint64_t Declared() const noexcept { return declared_; }

 private:
  enum class Phase { kSize, kData, kDataEnd, kTrailer, kDone, kError };
  Phase phase_ = Phase::kSize;
  std::uint64_t remaining_ = 0;
  std::uint64_t declared_ = 0;
};

// The memory of finished requests' and responses' field maps, kept per thread (a few
// maps' blocks, none large) for the next ones.
class HeaderMemory {
 public:
  // The fewest fields a kept map has room for (what a map gets at its first field).
  static constexpr std::size_t kMinFields = 8;
  // Gives `h`, which holds no fields and no memory, a kept map's memory if there is one.
  static void Take(Header& h) noexcept;
  // Keeps the memory of `h` if it is small; `h` ends up empty and holding no memory.
  static void Give(Header& h) noexcept;

 private:
  struct Kept;
  static Kept& Mine();
};

// Status-line reason phrase; empty for a code without a registered one.
std::string_view ReasonPhrase(int status);

// IMF-fixdate of the current second (cached per thread and second).
std::string_view HttpDate();
// IMF-fixdate of `secs` since the epoch.
std::string FormatHttpDate(std::int64_t secs);

bool IsToken(std::string_view s);
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}
// Whether a comma-separated list holds `token` (case-insensitive, whitespace trimmed).
bool ListHasToken(std::string_view list, std::string_view token);

}  // namespace web::httpserver
