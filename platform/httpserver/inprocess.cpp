/*
 * Runs one server connection over a Unix socket pair, with client and server sharing a single
 * event loop on the calling thread. One coroutine sends the pieces while another collects the
 * reply, so neither direction has to finish before the other can proceed. The loop's run ends when
 * no work is left, and only then is the collected output returned.
 */
#include "platform/httpserver/inprocess.hpp"

#include "platform/httpserver/internal/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace web::httpserver {

namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using boost::system::error_code;

// Errors come back as values beside the byte count, so the end of the stream is an ordinary result
// and not an exception.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// The client side: writes the pieces, then ends its sending side.
Task<> sendPieces(Local::socket& client, std::span<const std::string_view> pieces) {
  for (const std::string_view piece : pieces) {
    if (piece.empty()) continue;
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(piece.data(), piece.size()), kTok);
    if (ec) co_return;
    // A few turns of the loop, so the server's read can complete before the next piece.
    for (int i = 0; i < 4; ++i) co_await asio::post(client.get_executor(), asio::use_awaitable);
  }
  error_code ec;
  // Closes only the sending direction: the server sees the end of input while the reply can still
  // be read.
  client.shutdown(asio::socket_base::shutdown_send, ec);
}

Task<> receiveAll(Local::socket& client, std::string& out) {
  std::array<char, 16 * 1024> buf;
  while (true) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kTok);
    // Appended before the error check, so bytes counted in a failing read are kept; at end of
    // stream n is 0.
    out.append(buf.data(), n);
    if (ec) co_return;
  }
}

}  // namespace

Result<std::string> ServeInProcess(std::span<const std::string_view> pieces, Handler handler,
                                   Options options) {
  using Out = Result<std::string>;
  if (Error err = internal::CheckWindows(options)) return Out{.err = err};
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Out{.err = Error(std::string("socketpair: ") + std::strerror(errno))};
  }
  asio::io_context ctx(1);
  const internal::ConnectionSettings settings{std::move(handler), options.readTimeout, options.writeTimeout,
                                              options.faults};
  error_code ec;
  Local::socket client(ctx);
  // The socket owns the descriptor only once assign succeeds, so on failure both ends are closed
  // by hand.
  if (client.assign(Local(), fds[1], ec); ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Out{.err = Error(ec.message())};
  }
  if (Error err = internal::ServeConnection(ctx, fds[0], settings)) return Out{.err = err};
  std::string out;
  // Both coroutines hold references to `client`, and the receiver to `out`; these locals outlive
  // them because run() below blocks until the work is done.
  asio::co_spawn(ctx, sendPieces(client, pieces), asio::detached);
  asio::co_spawn(ctx, receiveAll(client, out), asio::detached);
  ctx.run();
  return Out{std::move(out)};
}

}  // namespace web::httpserver
