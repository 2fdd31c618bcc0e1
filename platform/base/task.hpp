#pragma once

#include <boost/asio/awaitable.hpp>

namespace web {

// A coroutine of an I/O thread; its failures come back as Error or Result values, never as
// exceptions.
template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace web
