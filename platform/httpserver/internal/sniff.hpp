#pragma once

#include <cstddef>
#include <string_view>

namespace web::httpserver::internal {

// How many of a body's first bytes decide its media type.
inline constexpr std::size_t kSniffLen = 512;

// The media type of a response body derived from its first bytes (only the first kSniffLen
// are examined). `data` must hold at least one byte; the result is a static string.
std::string_view SniffMediaType(std::string_view data);

}  // namespace web::httpserver::internal
