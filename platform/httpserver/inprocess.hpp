#pragma once

// For tests and fuzzing: the server's connection code driven over an in-process socket pair,
// without a listener, a port or I/O threads.

#include "platform/base/result.hpp"
#include "platform/httpserver/httpserver.hpp"

#include <span>
#include <string>
#include <string_view>

namespace web::httpserver {

// Serves one connection with `handler` and the read and write windows of `options` (its
// address, port and thread count are not used) while `pieces` are sent into it one after
// another, then ends the sending side and returns every byte the server sent until it closed
// the connection. Each piece is written on its own, with a few turns of the event loop before
// the next, so a request may arrive in parts. Runs on the calling thread and returns once the
// connection and its handler have ended; fails only when a window is not positive (as Listen
// does) or the socket pair cannot be made.
Result<std::string> ServeInProcess(std::span<const std::string_view> pieces, Handler handler,
                                   Options options);

}  // namespace web::httpserver
