#pragma once

// Every place where this layer reaches into Asio's internals (boost::asio::detail), so that a
// Boost upgrade has one file to check. Each use was checked against Boost 1.81 (the version
// the root CMakeLists.txt pins) and relies on:
//  - awaitable_thread and awaitable_thread_entry_point: a coroutine thread is launched from
//    an awaitable whose value type is the entry point, with an executor, a parent
//    cancellation slot and a cancellation state, as co_spawn does inside;
//  - socket_ops' state bits (possible_dup, user_set_non_blocking, internal_non_blocking) in
//    the state_ member of a reactive socket's implementation, reached through the protected
//    impl_ member of basic_socket.
// Not part of the layer's public interface.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/detail/socket_ops.hpp>

#include <utility>

namespace web::httpserver::internal {

// The bottom frame of a coroutine thread, as LaunchThread starts it.
using ThreadTask =
    boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point, boost::asio::any_io_executor>;

// Starts `task` as a coroutine thread of its own on `ex`, `slot` being its parent cancellation
// slot: what co_spawn does without its wrapper coroutine.
inline void LaunchThread(ThreadTask task, const boost::asio::any_io_executor& ex,
                         boost::asio::cancellation_slot slot) {
  boost::asio::detail::awaitable_thread<boost::asio::any_io_executor>(std::move(task), ex, slot,
                                                                      boost::asio::cancellation_state(slot))
      .launch();
}

template <class Socket>
struct AcceptedSocket : Socket {
  static void Mark(Socket& s) {
    namespace ops = boost::asio::detail::socket_ops;
    auto impl = &AcceptedSocket::impl_;  // the socket's implementation, reached as a base member
    unsigned char& state = (s.*impl).get_implementation().state_;
    state &= static_cast<unsigned char>(~ops::possible_dup);
    state |= static_cast<unsigned char>(ops::user_set_non_blocking | ops::internal_non_blocking);
  }
};

// Asio takes a socket it is handed (as an accepted one is) for a possible duplicate of
// another descriptor, and so removes it from epoll by hand before closing it. An accepted
// descriptor has no duplicate: closing it removes it, and the call is saved.
// An accepted descriptor is also non-blocking from the start (accept4), which Asio is told
// here so that it spends no call on making it so.
template <class Socket>
void MarkAccepted(Socket& s) {
  AcceptedSocket<Socket>::Mark(s);
}

}  // namespace web::httpserver::internal
