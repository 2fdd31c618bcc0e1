#pragma once

#include <string_view>

namespace web::httpserver {

// The media type of a response body derived from its first bytes (only the first 512 are
// examined). `data` must hold at least one byte; the result is a static string.
std::string_view SniffMediaType(std::string_view data);

}  // namespace web::httpserver
