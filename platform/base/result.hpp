#pragma once

#include <string>
#include <utility>

namespace web {

// The text an error answer shows; a default-constructed Error means "no error".
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  explicit operator bool() const noexcept { return failed_; }
  const std::string& Text() const noexcept { return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};

// A value next to an error. On failure `value` holds what the producing function's
// comment promises: usually the empty value, sometimes the part produced so far.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err{};
};

}  // namespace web
