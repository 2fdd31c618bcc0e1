#pragma once

// The reader of a chunked request body, a pure function over bytes like the head parser.
// Not part of the layer's public interface.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace web::httpserver::internal {

inline constexpr std::size_t kChunkLineLimit = 4'096;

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

}  // namespace web::httpserver::internal
