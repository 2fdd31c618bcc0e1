/*
 * Converts between UTF-8 bytes and code points one at a time, and sorts code points into printable
 * or not. The functions share no state. A caller walks a string by adding the returned length to
 * its index; that length is at least 1, so the walk advances even over broken input.
 */
#include "platform/htmltemplate/internal/utf8.hpp"

namespace web::htmltemplate::internal {

char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  // `i` must be below s.size(), since this read comes before any check.
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3;
    cp = b0 & 0x07;
  } else {
    return 0xFFFD;
  }
  // i + n is the index of the sequence's last byte, so one cut off by the end of `s` is refused
  // before the loop reads past it.
  if (i + n >= s.size()) return 0xFFFD;
  for (std::size_t k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // kMin[n] is the smallest value that needs n + 1 bytes, which rules out overlong forms: C0 80
  // decodes to 0, below 0x80. `len` is still 1 here, so a refused sequence is skipped byte by
  // byte.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = n + 1;
  return cp;
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp <= 0xA0 || cp == 0xAD || cp == 0x61C || cp == 0x1680 || cp == 0x180E) return false;
  // Spaces other than U+0020, line and paragraph separators, and format characters.
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F)) {
    return false;
  }
  if (cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  // The mask drops the plane and the lowest bit, so the last two code points of a plane match:
  // 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace web::htmltemplate::internal
