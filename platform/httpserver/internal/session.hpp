#pragma once

// The connection code's entry points: what the listener hands an accepted socket to, and what
// drives a connection over a socket pair in tests. Not part of the layer's public interface.

#include "platform/base/result.hpp"
#include "platform/httpserver/internal/settings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace web::httpserver::internal {

// Serves the connected stream socket `fd` on `ctx` with `settings`, which must outlive the
// connection; the first request's read window starts now. Takes `fd` over in every case (it
// is closed when it cannot be served).
Error ServeConnection(boost::asio::io_context& ctx, int fd, const ConnectionSettings& settings);

// Serves `fd`, a socket of `protocol` just accepted (non-blocking already, as accept4 makes
// it), on `ctx` as ServeConnection does. Fails when the socket cannot be registered with the
// reactor, `fd` closed then; may throw when memory runs out.
Error ServeAccepted(boost::asio::io_context& ctx, int fd, const boost::asio::ip::tcp& protocol,
                    const ConnectionSettings& settings);

// Opens the reactor descriptors of `ctx` now (Asio opens them on a context's first I/O object).
void OpenReactor(boost::asio::io_context& ctx);

}  // namespace web::httpserver::internal
