/*
 * Replaces HTML character references with the text they stand for, in one pass from left to right.
 * UnescapeHTML copies the stretches between ampersands and hands each ampersand to decodeOne,
 * which appends the decoded text and reports how many input bytes it used. Output is not scanned
 * again, so `&amp;lt;` becomes `&lt;` and not `<`.
 */
#include "platform/htmltemplate/internal/entity.hpp"

#include "platform/base/ascii.hpp"
#include "platform/htmltemplate/internal/utf8.hpp"

namespace web::htmltemplate::internal {
namespace {

// Windows-1252 meanings of the references &#128; to &#159;.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Decodes the reference starting at s[0] == '&'. Returns the number of bytes it spans (0 when
// it is no reference) and appends its text.
std::size_t decodeOne(std::string_view s, std::string& out) {
  if (s.size() >= 2 && s[1] == '#') {
    std::size_t i = 2;
    bool hex = false;
    if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
      hex = true;
      ++i;
    }
    const std::size_t digitsStart = i;
    char32_t cp = 0;
    bool overflow = false;
    while (i < s.size() && (hex ? IsHex(s[i]) : IsDigit(s[i]))) {
      cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(hex ? HexValue(s[i]) : s[i] - '0');
      if (cp > 0x10FFFF) {
        overflow = true;
        cp = 0x110000;  // keeps the arithmetic from wrapping
      }
      ++i;
    }
    // Without digits, as in `&#;` or `&#x`, nothing has been appended yet, so 0 lets the caller
    // keep the ampersand as text.
    if (i == digitsStart) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    if (overflow || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
    } else if (cp >= 0x80 && cp <= 0x9F) {
      // For example, `&#150;` is 0x96, index 22, which gives U+2013.
      cp = kWindows1252[cp - 0x80];
    }
    AppendRune(out, cp);
    return i;
  }
  std::size_t i = 1;
  while (i < s.size() && i <= LongestEntityName() && IsAlnum(s[i])) ++i;
  if (i == 1) return 0;
  std::string_view text;
  // The name passed includes the semicolon: for `&amp;` i is 4 and substr(1, 4) is `amp;`.
  if (i < s.size() && s[i] == ';' && LookupEntity(s.substr(1, i), text)) {
    out += text;
    return i + 1;
  }
  // Legacy names match without the semicolon, the longest one first.
  for (std::size_t j = i; j > 1; --j) {
    // `&ampx` tries `ampx`, then `amp`, and returns 4, leaving the `x` to be copied as text.
    if (LookupEntity(s.substr(1, j - 1), text)) {
      out += text;
      return j;
    }
  }
  return 0;
}

}  // namespace


std::string UnescapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t written = 0;
  for (std::size_t i = s.find('&'); i != std::string_view::npos; i = s.find('&', i)) {
    out.append(s.substr(written, i - written));
    const std::size_t n = decodeOne(s.substr(i), out);
    if (n == 0) {
      out.push_back('&');
      // Steps past the ampersand just written; otherwise find would return it again and the loop
      // would not end.
      ++i;
    } else {
      i += n;
    }
    written = i;
  }
  out.append(s.substr(written));
  return out;
}

}  // namespace web::htmltemplate::internal
