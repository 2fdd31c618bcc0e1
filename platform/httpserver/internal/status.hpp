#pragma once

// The fixed texts of the server's answers: reason phrases, the early answers that end a
// connection, and the Date value. Not part of the layer's public interface.

#include <cstdint>
#include <string>
#include <string_view>

namespace web::httpserver::internal {

// Status-line reason phrase; empty for a code without a registered one.
std::string_view ReasonPhrase(int status);

// The whole early answer for `status` (400, 431, 501, 505) with optional detail: fixed
// shape, HTTP/1.1, Connection: close, `date` as the Date value.
std::string EarlyAnswer(int status, std::string_view detail, std::string_view date);

// IMF-fixdate of the current second (cached per thread and second).
std::string_view HttpDate();
// IMF-fixdate of `secs` since the epoch.
std::string FormatHttpDate(std::int64_t secs);

}  // namespace web::httpserver::internal
