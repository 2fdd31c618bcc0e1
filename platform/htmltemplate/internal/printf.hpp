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
//
// A conversion is `%[flags][[n]][width][.[[n]]precision][[n]]verb`:
// - `[n]` makes argument n (1-based) the next one; later conversions go on from there. An index
//   out of range, malformed or placed between a width or precision and what it belongs to gives
//   `%!d(BADINDEX)`. Once an index was used, left-over arguments are not reported.
// - A width or precision written in the format is honoured up to 1000000 and may have one digit
//   more (up to 9999999); a longer number ends the format there with `%!(NOVERB)`. Through `*`
//   the argument must be an int between -1000000 and 1000000, else `%!(BADWIDTH)` or
//   `%!(BADPREC)`; a negative `*` width pads on the right, a negative precision is BADPREC.
//   Nothing is capped: %.500f writes 500 digits.
// - Floats: %v and %g take a precision as significant digits (%.3v of 3.14159 is 3.14); %b is
//   the decimal mantissa with a binary exponent (6755399441055744p-52), %x and %X the hexadecimal
//   mantissa (0x1.8p+00), rounded half to even to the precision in hexadecimal digits. `#`
//   always writes the point and keeps the zeros of %g up to its precision (%#g of 1.5 is 1.50000,
//   %#.0f of 1.5 is 2.).
// - `+` on %v names the fields of records and gives numbers no sign (%+v of 5 is 5); `#` on %v
//   is ignored. `0` pads numbers only: texts, bools and runes are padded with spaces.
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
