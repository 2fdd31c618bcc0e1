#pragma once

// Byte classes, case folding and hex digits of ASCII, for the parsers and escapers of every
// layer. Locale-free: bytes from 0x80 up are never letters, digits or upper case, so text that
// is not ASCII passes through unchanged.

#include <cstddef>
#include <string>
#include <string_view>

namespace web {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool IsAlnum(unsigned char c) { return IsDigit(c) || IsAlpha(c); }
constexpr bool IsHex(unsigned char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// The value of a hex digit (`c` must be one).
constexpr int HexValue(unsigned char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
constexpr bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
// Space or horizontal tab.
constexpr bool IsBlank(unsigned char c) { return c == ' ' || c == '\t'; }
// White space as C's isspace has it: blanks, line feed, carriage return, form feed, vertical tab.
constexpr bool IsSpace(unsigned char c) { return IsBlank(c) || (c >= '\n' && c <= '\r'); }

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}
// Byte order (bytes from 0x80 up after ASCII) with upper case folded onto lower case.
constexpr bool LessIgnoreCase(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(ToLower(a[i]));
    const auto y = static_cast<unsigned char>(ToLower(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}
constexpr bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace web
