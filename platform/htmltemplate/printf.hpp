#pragma once

// printf-style formatting of values, and the UTF-8 and quoting helpers it shares with the lexer
// and the builtins.

#include "platform/htmltemplate/value.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace web::htmltemplate {

// Formats `args` by `format` and appends the result. Problems are written into the result as
// diagnostics (`%!d(string=x)`, `%!s(MISSING)`, `%!(EXTRA int=2)`, `%!(NOVERB)`, ...).
void AppendPrintf(std::string_view format, std::span<const Value> args, std::string& out);

// Appends `s` as a double-quoted constant with escapes; invalid bytes as \xHH. With asciiOnly,
// every non-ASCII code point is escaped too.
void AppendQuoted(std::string_view s, std::string& out, bool asciiOnly);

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

}  // namespace web::htmltemplate
