/*
 * Checks the framing of a chunked body with a state machine that cycles through size line, data
 * and closing CRLF until a zero size leads to the trailer. The phase and the bytes left in the
 * current chunk persist between calls, so input may be split anywhere. The done and error phases
 * are final: later calls consume nothing and report the same state.
 */
#include "platform/httpserver/internal/chunked.hpp"

#include "platform/httpserver/internal/ascii.hpp"
#include "platform/httpserver/internal/head.hpp"

#include <algorithm>

namespace web::httpserver::internal {

// Fed "5\r\nhello\r\n0\r\n\r\n" at once, this consumes all 15 bytes, reports kDone and leaves 5
// declared.
ChunkedReader::Step ChunkedReader::Feed(std::string_view data) {
  std::size_t off = 0;
  // A CRLF-terminated line shorter than the limit at `off`; npos: incomplete; error sets phase.
  auto findLine = [&](std::string_view& line) -> bool {
    const std::string_view rest = data.substr(off);
    const std::string_view window = rest.substr(0, kChunkLineLimit - 1);
    const auto nl = window.find('\n');
    if (nl == window.npos) {
      // Without this, a peer that never sends a newline would keep the caller buffering. The
      // longest accepted line is 4,095 bytes including its CRLF.
      if (rest.size() >= kChunkLineLimit - 1) phase_ = Phase::kError;
      return false;
    }
    if (nl == 0 || rest[nl - 1] != '\r') {
      phase_ = Phase::kError;
      return false;
    }
    line = rest.substr(0, nl - 1);
    off += nl + 1;
    return true;
  };
  while (true) {
    switch (phase_) {
      case Phase::kSize: {
        std::string_view line;
        if (!findLine(line)) break;
        std::size_t i = 0;
        std::uint64_t size = 0;
        while (i < line.size() && IsHex(static_cast<unsigned char>(line[i]))) {
          size = size * 16 + static_cast<std::uint64_t>(HexValue(static_cast<unsigned char>(line[i])));
          ++i;
          // Sixteen hex digits fill 64 bits. A 17th, even after leading zeros, is refused below,
          // so the overflowed value is never used.
          if (i > 16) break;
        }
        if (i == 0 || i > 16) {
          phase_ = Phase::kError;
          break;
        }
        while (i < line.size() && IsWs(static_cast<unsigned char>(line[i]))) ++i;
        if (i < line.size() && (line[i] != ';' || !ValidFieldValue(line.substr(i + 1)))) {
          phase_ = Phase::kError;
          break;
        }
        // The sum saturates instead of wrapping, so huge chunks can't make the total look small.
        declared_ = size > UINT64_MAX - declared_ ? UINT64_MAX : declared_ + size;
        remaining_ = size;
        phase_ = size == 0 ? Phase::kTrailer : Phase::kData;
        continue;
      }
      case Phase::kData: {
        const std::uint64_t take = std::min<std::uint64_t>(remaining_, data.size() - off);
        off += static_cast<std::size_t>(take);
        remaining_ -= take;
        if (remaining_ > 0) return {off, State::kMore};
        phase_ = Phase::kDataEnd;
        continue;
      }
      case Phase::kDataEnd: {
        const std::size_t avail = data.size() - off;
        // A wrong first byte fails at once, while a lone CR stays unconsumed until its LF arrives.
        if (avail >= 1 && data[off] != '\r') phase_ = Phase::kError;
        else if (avail >= 2 && data[off + 1] != '\n') phase_ = Phase::kError;
        else if (avail >= 2) {
          off += 2;
          phase_ = Phase::kSize;
          continue;
        }
        break;
      }
      case Phase::kTrailer: {
        std::string_view line;
        if (!findLine(line)) break;
        if (line.empty()) {
          phase_ = Phase::kDone;
          continue;
        }
        const auto colon = line.find(':');
        // Trailer fields are checked for form, then dropped.
        if (colon == line.npos || !IsToken(line.substr(0, colon)) ||
            !ValidFieldValue(line.substr(colon + 1))) {
          phase_ = Phase::kError;
        }
        continue;
      }
      case Phase::kDone:
        // Bytes after the final empty line stay unconsumed for the caller.
        return {off, State::kDone};
      case Phase::kError:
        return {off, State::kError};
    }
    // Only reached through `break`: need more input, or an error was just recorded.
    if (phase_ == Phase::kError) return {off, State::kError};
    return {off, State::kMore};
  }
}

}  // namespace web::httpserver::internal
