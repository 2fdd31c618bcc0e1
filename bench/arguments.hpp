#pragma once

// Command-line arguments of the benchmark's helper programs.

#include <charconv>
#include <string_view>
#include <type_traits>

namespace web::bench {

// A non-negative decimal number that is the whole of `text`, in the range of `Number`;
// false otherwise.
template <class Number>
bool ParseCount(std::string_view text, Number& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if constexpr (std::is_signed_v<Number>) {
    return out >= 0;
  } else {
    return true;
  }
}

}  // namespace web::bench
