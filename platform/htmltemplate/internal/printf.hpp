#pragma once

// printf-style formatting of values for the print builtins.

#include "platform/htmltemplate/value.hpp"

#include <span>
#include <string>
#include <string_view>

namespace web::htmltemplate::internal {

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

}  // namespace web::htmltemplate::internal
