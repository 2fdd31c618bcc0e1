#pragma once

// The byte classes and the case-insensitive compare that the head, the chunked body and the
// field map share. Not part of the layer's public interface.

#include <cstddef>
#include <string_view>

namespace web::httpserver::internal {

constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool IsHex(unsigned char c) {
  return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
// The value of a hex digit (`c` must be one).
constexpr int HexValue(unsigned char c) {
  return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
constexpr bool IsCtl(unsigned char c) { return c < 0x20 || c == 0x7F; }
// Space or horizontal tab: the whitespace of field lines.
constexpr bool IsWs(unsigned char c) { return c == ' ' || c == '\t'; }

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

}  // namespace web::httpserver::internal
