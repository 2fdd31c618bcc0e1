#pragma once

// UTF-8 as the engine reads and writes it: one code point at a time, invalid bytes one by one.

#include <cstddef>
#include <string>
#include <string_view>

namespace web::htmltemplate::internal {

// Decodes the UTF-8 sequence at s[i]; an invalid or truncated sequence gives U+FFFD with
// length 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len);
// Appends the UTF-8 encoding of `cp` (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t cp);
// Whether a code point counts as printable (letters, marks, numbers, punctuation, symbols and
// the ASCII space). Non-ASCII is treated as printable except the C1 controls, the spaces other
// than U+0020, the line and paragraph separators, the common format characters (U+00AD,
// U+200B-U+200F, U+FEFF, ...), private-use code points and noncharacters; unassigned code
// points count as printable.
bool IsPrintable(char32_t cp);

}  // namespace web::htmltemplate::internal
