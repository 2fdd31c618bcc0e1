#pragma once

// The connection code's entry point: what the listener hands an accepted socket to, and what
// drives a connection over a socket pair in tests. Not part of the layer's public interface.

#include "platform/base/result.hpp"
#include "platform/httpserver/httpserver.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>

namespace web::httpserver {

// What every connection of one server reads; outlives the server's connections.
struct ConnectionSettings {
  Handler handler;
  std::chrono::milliseconds readTimeout;
  std::chrono::milliseconds writeTimeout;
};

// Fails when a read or write window is not positive: such a window would end every wait at once.
Error CheckWindows(const Options& options);

// Serves the connected stream socket `fd` on `ctx` with `settings`, which must outlive the
// connection; the first request's read window starts now. Takes `fd` over in every case (it
// is closed when it cannot be served).
Error ServeConnection(boost::asio::io_context& ctx, int fd, const ConnectionSettings& settings);

}  // namespace web::httpserver
