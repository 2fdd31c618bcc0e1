/*
 * Two ways to put text in double quotes. The first decodes UTF-8 and picks an escape per code
 * point, so its result depends on whether a character is printable; the second works byte by byte
 * and leaves bytes from 0x80 up as they are.
 */
#include "platform/htmltemplate/internal/quote.hpp"

#include "platform/base/ascii.hpp"
#include "platform/htmltemplate/internal/utf8.hpp"

#include <cstdio>

namespace web::htmltemplate::internal {

void AppendQuoted(std::string_view s, std::string& out, bool asciiOnly) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const char32_t r = DecodeRune(s, i, len);
    // The length tells a byte that does not decode from a real U+FFFD in the text, which spans
    // three bytes and goes on as an ordinary code point.
    if (r == 0xFFFD && len == 1) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kLowerHexDigits[b >> 4]);
      out.push_back(kLowerHexDigits[b & 0xF]);
      i += len;
      continue;
    }
    i += len;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintable(r) && (!asciiOnly || r < 0x80)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    char buf[16];
    if (r < ' ' || r == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
    }
    out += buf;
  }
  out.push_back('"');
}

std::string QuoteForMessage(std::string_view s, std::size_t max) {
  // The limit counts input bytes before escaping, so the result can be longer: up to four
  // characters for a control byte, plus the quotes.
  if (s.size() > max) s = s.substr(0, max);
  std::string out = "\"";
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += "\\x";
          out += kLowerHexDigits[u >> 4];
          out += kLowerHexDigits[u & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace web::htmltemplate::internal
