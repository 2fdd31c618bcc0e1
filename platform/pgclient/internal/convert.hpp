#pragma once

// Conversion of the text form of result values.

#include "platform/base/result.hpp"
#include "platform/base/time.hpp"

#include <cstdint>
#include <string_view>

namespace web::pgclient::internal {

// A decimal integer in the range of std::int64_t, with an optional leading minus sign.
Result<std::int64_t> ParseInt64(std::string_view text);

// A timestamp as the server prints it with DateStyle ISO: `2024-03-07 09:05:00`, optionally
// with up to six fractional digits and a zone offset `+hh`, `+hh:mm` or `+hh:mm:ss` (or
// `-`). The offset is kept; without one the time counts as UTC. Years from 1 up to ten
// digits are read (the server prints up to 294276); `infinity`, `-infinity` and BC dates are
// errors. Error texts describe the fault without a column.
Result<Time> ParseTimestamp(std::string_view text);

}  // namespace web::pgclient::internal
