#pragma once

// Memory that holds a password or a key derived from one, wiped before it is given back.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace web::pgclient {

// Overwrites `size` bytes at `data` with zeros in a way the compiler does not drop.
void WipeBytes(void* data, std::size_t size) noexcept;

// A string of secret characters. Its bytes are wiped when it is destroyed, assigned over,
// moved from or cleared. It never grows after construction (growing would leave the old
// buffer behind unwiped); Shrink shortens it in place.
template <class Char>
class BasicSecret {
 public:
  BasicSecret() = default;
  explicit BasicSecret(std::size_t size) : text_(size, Char{}) {}
  explicit BasicSecret(std::basic_string_view<Char> text) : text_(text) {}
  BasicSecret(const BasicSecret& other) : text_(other.text_) {}
  BasicSecret(BasicSecret&& other) noexcept : text_(std::move(other.text_)) { other.Clear(); }
  BasicSecret& operator=(const BasicSecret& other) {
    if (this != &other) {
      Clear();
      text_ = other.text_;
    }
    return *this;
  }
  BasicSecret& operator=(BasicSecret&& other) noexcept {
    if (this != &other) {
      Clear();
      text_ = std::move(other.text_);
      other.Clear();
    }
    return *this;
  }
  ~BasicSecret() { Clear(); }

  Char* data() noexcept { return text_.data(); }
  const Char* data() const noexcept { return text_.data(); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  std::basic_string_view<Char> View() const noexcept { return text_; }

  // Keeps the first `size` characters; those after them are wiped.
  void Shrink(std::size_t size) noexcept {
    if (size >= text_.size()) return;
    WipeBytes(text_.data() + size, (text_.size() - size) * sizeof(Char));
    text_.resize(size);
  }

  // Wipes the whole buffer, the part past the end included (a moved-from short string keeps
  // its characters there), and leaves the secret empty.
  void Clear() noexcept {
    text_.resize(text_.capacity());  // within the capacity: no allocation
    WipeBytes(text_.data(), text_.size() * sizeof(Char));
    text_.clear();
  }

 private:
  std::basic_string<Char> text_;
};

using Secret = BasicSecret<char>;

// Wipes the whole buffer of a plain string that held a secret, and empties it.
inline void WipeString(std::string& text) noexcept {
  text.resize(text.capacity());  // within the capacity: no allocation
  WipeBytes(text.data(), text.size());
  text.clear();
}

// Wipes a plain string that holds a secret when the scope ends, on every path.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) noexcept : text_(text) {}
  ~WipeOnExit() { WipeString(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

// A fixed number of secret bytes (a key), wiped by its destructor; each copy wipes itself.
template <std::size_t N>
struct SecretBytes {
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { WipeBytes(bytes.data(), bytes.size()); }

  unsigned char* data() noexcept { return bytes.data(); }
  const unsigned char* data() const noexcept { return bytes.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  unsigned char& operator[](std::size_t k) noexcept { return bytes[k]; }
  unsigned char operator[](std::size_t k) const noexcept { return bytes[k]; }

  std::array<unsigned char, N> bytes{};
};

}  // namespace web::pgclient
