/*
 * Formats template values by a printf-style format string and appends the result. Run copies
 * literal text, and for each conversion it fills f_ with flags, width and precision, picks an
 * argument and passes it to PrintArg, which chooses a printer by value type. The printers read f_
 * too, also for the elements of lists, maps and records. No error is returned: a bad verb, a
 * missing argument or one left over shows as a `%!` note in the output.
 */
#include "platform/htmltemplate/internal/printf.hpp"

#include "platform/base/ascii.hpp"
#include "platform/htmltemplate/internal/composite.hpp"
#include "platform/htmltemplate/internal/quote.hpp"
#include "platform/htmltemplate/internal/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace web::htmltemplate::internal {
namespace {

// Bounds widths, precisions and argument indexes, which keeps the int arithmetic on them far from
// overflow.
constexpr int kMaxWidth = 1000000;

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  // Advances by the decoded length, so `é`, two bytes in UTF-8, counts once.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    DecodeRune(s, i, len);
    i += len;
    ++n;
  }
  return n;
}

// The exponent of a binary or hexadecimal float conversion: sign, then at least two digits.
void appendBinaryExponent(int exp, std::size_t minDigits, std::string& out) {
  // With two digits as the minimum, 0 gives `+00`, -5 gives `-05` and 1023 gives `+1023`.
  out.push_back(exp < 0 ? '-' : '+');
  std::string digits = std::to_string(exp < 0 ? -exp : exp);
  if (digits.size() < minDigits) out.append(minDigits - digits.size(), '0');
  out += digits;
}

// d as %b (decimal mantissa, binary exponent: 6755399441055744p-52) or %x / %X (0x1.8p+00),
// rounded to `prec` hexadecimal digits when prec >= 0 (half to even).
void appendBinaryFloat(double d, char conv, int prec, std::string& out) {
  std::uint64_t bits = 0;
  // A double is one sign bit, 11 exponent bits and 52 fraction bits, taken apart below.
  std::memcpy(&bits, &d, sizeof bits);
  if (bits >> 63) out.push_back('-');
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  // A normal number has an implied leading 1, put back as bit 52. Zero and subnormals have none
  // and share the scale of exponent 1.
  if (exp == 0) {
    ++exp;  // subnormal
  } else {
    mant |= std::uint64_t{1} << 52;
  }
  exp -= 1023;
  if (conv == 'b') {
    out += std::to_string(mant);
    out.push_back('p');
    // The mantissa is printed as an integer, 2^52 times its 1.x form, so the exponent drops by 52.
    // For 1.5 it goes from 0 to -52. to_string writes a minus itself, so only the plus is added.
    exp -= 52;
    if (exp >= 0) out.push_back('+');
    out += std::to_string(exp);
    return;
  }
  // Otherwise zero would print with the exponent -1022.
  if (mant == 0) exp = 0;
  // The leading 1 (if any) goes to bit 60.
  mant <<= 60 - 52;
  // Shifts a subnormal up until its leading digit is 1; normal numbers are there already. The test
  // for 0 keeps zero from looping forever.
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Below the leading digit lie 60 bits, or 15 hexadecimal digits, so only a smaller precision
  // cuts anything off. `extra` holds the cut bits, aligned so that exactly half is 1 << 59.
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec) * 4;
    const std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // More than half rounds up. At exactly half, the low bit of mant decides, because ORing it in
    // lifts an odd value over the limit. 1.5 with prec 0 has mant 1 and extra at exactly half, so
    // mant becomes 2 and the carry below gives `0x1p+01`.
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if (mant & (std::uint64_t{1} << 61)) {
      mant >>= 1;  // rounded up to the next power of two
      ++exp;
    }
  }
  const char* hex = conv == 'X' ? kUpperHexDigits : kLowerHexDigits;
  out.push_back('0');
  out.push_back(conv);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  // Each shift by 4 brings the next digit to bits 60 to 63 and drops the one before. Without a
  // precision the digits stop once mant is 0, so there are no trailing zeros; with one, zeros fill
  // the rest.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    for (; mant != 0; mant <<= 4) out.push_back(hex[(mant >> 60) & 0xF]);
  } else if (prec > 0) {
    out.push_back('.');
    for (int k = 0; k < prec; ++k, mant <<= 4) out.push_back(hex[(mant >> 60) & 0xF]);
  }
  out.push_back(conv == 'X' ? 'P' : 'p');
  appendBinaryExponent(exp, 2, out);
}

// Appends d converted by `conv` (b e E f F g G x X) with `prec` digits, -1 meaning the
// shortest round-trip digits (%g, %x) where the conversion allows it. NaN and the infinities
// come out as NaN, +Inf and -Inf.
void appendFloatConversion(double d, char conv, int prec, std::string& out) {
  if (!std::isfinite(d)) return AppendFloat(d, out);  // the print form's NaN, +Inf and -Inf
  if (conv == 'b' || conv == 'x' || conv == 'X') return appendBinaryFloat(d, conv, prec, out);
  if (prec < 0) {
    // Only %g and %G get here.
    const std::size_t from = out.size();
    AppendFloat(d, out);
    // Only the part just appended is changed, since earlier text in out may contain an `e`.
    if (conv == 'G') std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), 'e', 'E');
    return;
  }
  const char fmt[] = {'%', '.', '*', conv, '\0'};
  char buf[512];
  // snprintf returns the full length even if buf is too short. A result such as that of `%.600f`
  // is printed a second time straight into out, with one byte more for the terminating null, which
  // is then cut off.
  const int len = std::snprintf(buf, sizeof buf, fmt, prec, d);
  if (len < 0) return;
  if (static_cast<std::size_t>(len) < sizeof buf) {
    out.append(buf, static_cast<std::size_t>(len));
    return;
  }
  const std::size_t from = out.size();
  out.resize(from + static_cast<std::size_t>(len) + 1);
  std::snprintf(out.data() + from, static_cast<std::size_t>(len) + 1, fmt, prec, d);
  out.resize(from + static_cast<std::size_t>(len));
}

// What one conversion asks for. wid and prec need their own Present flags because 0 is a real
// precision: `%.0f` differs from `%f`.
struct Flags {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  bool plusV = false;  // %+v: record field names
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

class Formatter {
 public:
  explicit Formatter(std::string& out) : out_(out) {}

  void Run(std::string_view format, std::span<const Value> args) {
    // The argument the next conversion takes. Verbs and `*` advance it, and an index sets it,
    // after which counting goes on from there: `%[2]d %d` prints the second and the third
    // argument.
    std::size_t argNum = 0;
    bool reordered = false;  // an argument index was used: left-over arguments are not reported
    const std::size_t end = format.size();
    for (std::size_t i = 0; i < end;) {
      const std::size_t lit = format.find('%', i);
      if (lit == std::string_view::npos) {
        out_.append(format.substr(i));
        break;
      }
      out_.append(format.substr(i, lit - i));
      i = lit + 1;
      f_ = Flags{};
      goodArgNum_ = true;
      // Flags may come in any order and repeat. `-` beats `0` either way round, because zeros to
      // the right of a number would change its value.
      for (; i < end; ++i) {
        const char c = format[i];
        if (c == '#') f_.sharp = true;
        else if (c == '0') f_.zero = !f_.minus;
        else if (c == '+') f_.plus = true;
        else if (c == '-') f_.minus = true, f_.zero = false;
        else if (c == ' ') f_.space = true;
        else break;
      }
      // afterIndex tells that an index has been read which nothing has used yet. A `*` or the verb
      // may use it; a written-out width or precision may not.
      bool afterIndex = ArgIndex(format, i, args.size(), argNum, reordered);
      // Width.
      if (i < end && format[i] == '*') {
        ++i;
        // A bad `*` argument leaves a note in the output, and the conversion goes on without a
        // width.
        f_.widPresent = IntArg(args, argNum, f_.wid);
        if (!f_.widPresent) out_ += "%!(BADWIDTH)";
        // A negative width argument means left alignment: `%*d` with -5 and 7 acts like `%-5d` and
        // gives `7` and four spaces.
        if (f_.wid < 0) {
          f_.wid = -f_.wid;
          f_.minus = true;
          f_.zero = false;
        }
        afterIndex = false;
      } else {
        f_.widPresent = ParseNum(format, i, f_.wid);
        if (afterIndex && f_.widPresent) goodArgNum_ = false;  // "%[3]2d"
      }
      // Precision.
      if (i < end && format[i] == '.') {
        ++i;
        if (afterIndex) goodArgNum_ = false;  // "%[3].2d"
        afterIndex = ArgIndex(format, i, args.size(), argNum, reordered);
        if (i < end && format[i] == '*') {
          ++i;
          f_.precPresent = IntArg(args, argNum, f_.prec);
          // A negative precision has no such meaning: it counts as absent and is reported.
          if (f_.prec < 0) {
            f_.prec = 0;
            f_.precPresent = false;
          }
          if (!f_.precPresent) out_ += "%!(BADPREC)";
          afterIndex = false;
        } else {
          // A point without digits means precision 0, so the precision is present even if ParseNum
          // finds no number.
          ParseNum(format, i, f_.prec);
          f_.precPresent = true;
        }
      }
      if (!afterIndex) afterIndex = ArgIndex(format, i, args.size(), argNum, reordered);
      // Reached by a `%` at the very end and by a number so large that ParseNum skipped the rest.
      if (i >= end) {
        out_ += "%!(NOVERB)";
        break;
      }
      std::size_t len = 0;
      const char32_t verb = DecodeRune(format, i, len);
      i += len;
      // `%%` uses up no argument and ignores flags and width.
      if (verb == '%') {
        out_.push_back('%');
        continue;
      }
      // `%d` without an argument left prints `%!d(MISSING)`, and `%[x]d` prints `%!d(BADINDEX)`.
      // Neither advances argNum.
      if (!goodArgNum_ || argNum >= args.size()) {
        out_ += "%!";
        AppendRune(out_, verb);
        out_ += goodArgNum_ ? "(MISSING)" : "(BADINDEX)";
        continue;
      }
      if (verb == 'v') {
        // `+` on %v names record fields and `#` is ignored; neither reaches the values.
        f_.plusV = f_.plus;
        f_.plus = false;
        f_.sharp = false;
      }
      PrintArg(args[argNum++], verb);
    }
    if (!reordered && argNum < args.size()) {
      out_ += "%!(EXTRA ";
      for (std::size_t k = argNum; k < args.size(); ++k) {
        if (k > argNum) out_ += ", ";
        if (args[k].IsAbsent()) {
          out_ += "<nil>";
          continue;
        }
        out_ += TypeName(args[k]);
        out_.push_back('=');
        // Clears the flags of the last conversion, so that its width does not pad the left-over
        // arguments.
        f_ = Flags{};
        PrintArg(args[k], 'v');
      }
      out_.push_back(')');
    }
  }

 private:
  // The verbs under which a value with a text form (a time, a month) prints that text.
  static bool IsTextVerb(char32_t verb) {
    return verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X';
  }

  // Reads a decimal number at s[i]. A number past kMaxWidth gives up on the rest of the format
  // (i moves to its end, so the conversion reports %!(NOVERB)).
  static bool ParseNum(std::string_view s, std::size_t& i, int& num) {
    num = 0;
    bool any = false;
    while (i < s.size() && IsDigit(s[i])) {
      // Tested before the multiplication, so num can reach at most 1000000 * 10 + 9, well inside
      // int.
      if (num > kMaxWidth) {
        num = 0;
        i = s.size();
        return false;
      }
      num = num * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    return any;
  }

  // Reads an argument index `[n]` (1-based) at format[i], if there is one, and makes it the
  // next argument. A malformed or out-of-range index marks the conversion %!v(BADINDEX).
  // Returns whether a well-formed index was read.
  bool ArgIndex(std::string_view format, std::size_t& i, std::size_t numArgs, std::size_t& argNum, bool& reordered) {
    if (i >= format.size() || format[i] != '[') return false;
    reordered = true;
    const std::string_view f = format.substr(i);
    // Without a closing bracket only the `[` is skipped, and what follows is read on as part of
    // the conversion.
    std::size_t consumed = 1;
    bool ok = false;
    int index = 0;
    if (f.size() >= 3) {
      if (const std::size_t close = f.find(']', 1); close != std::string_view::npos) {
        const std::string_view inner = f.substr(0, close);
        std::size_t j = 1;
        // Everything between the brackets must be digits. For `[3]` j moves from 1 to 2, which is
        // close, and index becomes 2. `[x]` fails here; `[0]` passes but ends at -1 and is refused
        // by the range test below.
        ok = ParseNum(inner, j, index) && j == close;
        consumed = close + 1;
        --index;
      }
    }
    i += consumed;
    if (ok && index >= 0 && static_cast<std::size_t>(index) < numArgs) {
      argNum = static_cast<std::size_t>(index);
      return true;
    }
    goodArgNum_ = false;
    return ok;
  }

  // The int argument for a `*` width or precision; false (and 0) when it is missing, not an int
  // or beyond kMaxWidth either way.
  static bool IntArg(std::span<const Value> args, std::size_t& argNum, int& num) {
    num = 0;
    if (argNum >= args.size()) return false;
    // The argument is used up even if it does not suit, so the verb takes the one after it.
    const Value& v = args[argNum++];
    if (v.ValueType() != Type::kInt) return false;
    const std::int64_t n = v.AsInt();
    if (n > kMaxWidth || n < -kMaxWidth) return false;
    num = static_cast<int>(n);
    return true;
  }

  void WritePadding(int n, bool zeros) {
    if (n > 0) out_.append(static_cast<std::size_t>(n), zeros ? '0' : ' ');
  }

  // Pads `s` to the width (counted in code points) with spaces, or zeros when `zeros`.
  void Pad(std::string_view s, bool zeros = false) {
    if (!f_.widPresent || f_.wid == 0) {
      out_.append(s);
      return;
    }
    // Negative when the text is wider than asked for; WritePadding then writes nothing, and the
    // text is not cut.
    const int width = f_.wid - static_cast<int>(runeCount(s));
    if (!f_.minus) {
      WritePadding(width, zeros);
      out_.append(s);
    } else {
      out_.append(s);
      WritePadding(width, false);
    }
  }

  // Writes `%!`, the verb, and the type and value in parentheses. The value goes through PrintArg
  // with 'v', which each type there accepts, so this cannot call itself without end. Width and
  // flags still apply to that inner value.
  void BadVerb(const Value& v, char32_t verb) {
    out_ += "%!";
    AppendRune(out_, verb);
    out_.push_back('(');
    if (v.IsAbsent()) {
      out_ += "<nil>";
    } else {
      out_ += TypeName(v);
      out_.push_back('=');
      PrintArg(v.ValueType() == Type::kInt ? Value::Int(v.AsInt()) : v, 'v');  // a month as its number
    }
    out_.push_back(')');
  }

  void PrintArg(const Value& v, char32_t verb) {
    switch (v.ValueType()) {
      case Type::kAbsent:
        if (verb == 'v') return Pad("<nil>");
        return BadVerb(v, verb);
      case Type::kBool:
        if (verb == 'v' || verb == 't') return Pad(v.AsBool() ? "true" : "false");
        return BadVerb(v, verb);
      case Type::kInt:
        // A month or weekday prints as its name where a text could stand.
        if (std::string_view name = v.IntName(); !name.empty() && IsTextVerb(verb)) {
          return PrintText(name, Value::Text(name), verb);
        }
        return PrintInt(v, verb);
      case Type::kFloat: return PrintFloat(v, verb);
      case Type::kText: return PrintText(v.AsText(), v, verb);
      case Type::kList:
      case Type::kMap:
      case Type::kRecord:
        // The lambdas print elements and keys with the same verb and the same f_, so a width in
        // `%5d` pads each number of a list and not the list as a whole.
        return AppendComposite(
            v, f_.plusV, out_, [&](const Value& elem) { PrintArg(elem, verb); },
            [&](std::string_view key) { PrintText(key, Value::Text(key), verb); });
      case Type::kTime:
        if (IsTextVerb(verb)) {
          const std::string s = PrintForm(v);
          return PrintText(s, Value::Text(s), verb);
        }
        return BadVerb(v, verb);
    }
  }

  void PrintText(std::string_view s, const Value& v, char32_t verb) {
    switch (verb) {
      case 'v':
      case 's': return Pad(Truncate(s));
      case 'q': {
        // Cut before quoting, so the precision counts characters of the text and not quotes or
        // escapes: `%.2q` of abc gives `"ab"`.
        s = Truncate(s);
        std::string q;
        if (f_.sharp && CanBackquote(s)) {
          q.push_back('`');
          q.append(s);
          q.push_back('`');
        } else {
          AppendQuoted(s, q, f_.plus);
        }
        return Pad(q);
      }
      case 'x':
      // Not truncated here, because for %x the precision counts bytes, which HexBytes handles
      // itself.
      case 'X': return HexBytes(s, verb == 'X' ? kUpperHexDigits : kLowerHexDigits, verb == 'X' ? 'X' : 'x');
      default: return BadVerb(v, verb);
    }
  }

  std::string_view Truncate(std::string_view s) const {
    if (!f_.precPresent) return s;
    // Steps over whole code points, so a multi-byte character is not split. The result is a view
    // into the text passed in.
    std::size_t i = 0;
    for (int n = 0; n < f_.prec && i < s.size(); ++n) {
      std::size_t len = 0;
      DecodeRune(s, i, len);
      i += len;
    }
    return s.substr(0, i);
  }

  static bool CanBackquote(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      std::size_t len = 0;
      const char32_t r = DecodeRune(s, i, len);
      // U+FFFD from a single byte marks invalid UTF-8; a real U+FFFD takes three bytes and is
      // allowed.
      if (r == 0xFFFD && len == 1) return false;
      if (r == '`' || r == 0xFEFF) return false;
      // A tab may stand between backquotes, but a line break or another control character sends
      // the text to the escaped form.
      if (r < ' ' && r != '\t') return false;
      if (r == 0x7F) return false;
      i += len;
    }
    return true;
  }

  void HexBytes(std::string_view b, const char* digits, char x) {
    std::size_t length = b.size();
    if (f_.precPresent && static_cast<std::size_t>(f_.prec) < length) length = static_cast<std::size_t>(f_.prec);
    // Works out the printed size. Three bytes take 6 digits, 8 with the space flag (`61 62 63`), 8
    // with `#` (`0x616263`) and 14 with both, as each byte then has its own 0x.
    int width = static_cast<int>(2 * length);
    if (width > 0) {
      if (f_.space) {
        if (f_.sharp) width *= 2;
        width += static_cast<int>(length) - 1;
      } else if (f_.sharp) {
        width += 2;
      }
    } else {
      // With no bytes to print there is no 0x either, only the padding.
      if (f_.widPresent) WritePadding(f_.wid, false);
      return;
    }
    if (f_.widPresent && f_.wid > width && !f_.minus) WritePadding(f_.wid - width, false);
    if (f_.sharp) {
      out_.push_back('0');
      out_.push_back(x);
    }
    for (std::size_t i = 0; i < length; ++i) {
      if (f_.space && i > 0) {
        out_.push_back(' ');
        if (f_.sharp) {
          out_.push_back('0');
          out_.push_back(x);
        }
      }
      const auto c = static_cast<unsigned char>(b[i]);
      out_.push_back(digits[c >> 4]);
      out_.push_back(digits[c & 0xF]);
    }
    if (f_.widPresent && f_.wid > width && f_.minus) WritePadding(f_.wid - width, false);
  }

  void PrintInt(const Value& v, char32_t verb) {
    const std::int64_t n = v.AsInt();
    switch (verb) {
      case 'v':
      case 'd': return Integer(n, 10, verb, kLowerHexDigits);
      case 'b': return Integer(n, 2, verb, kLowerHexDigits);
      case 'o':
      case 'O': return Integer(n, 8, verb, kLowerHexDigits);
      case 'x': return Integer(n, 16, verb, kLowerHexDigits);
      case 'X': return Integer(n, 16, verb, kUpperHexDigits);
      case 'c': {
        std::string s;
        AppendRune(s, ValidRune(n));
        return Pad(s);
      }
      case 'q': {
        std::string s;
        QuoteRune(ValidRune(n), s, f_.plus);
        return Pad(s);
      }
      case 'U': return Unicode(n);
      default: return BadVerb(v, verb);
    }
  }

  static char32_t ValidRune(std::int64_t n) {
    // Checked before the cast, which would cut the number to 32 bits and could turn a bad value
    // into a valid one.
    if (n < 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return 0xFFFD;
    return static_cast<char32_t>(n);
  }

  static void QuoteRune(char32_t r, std::string& out, bool asciiOnly) {
    out.push_back('\'');
    std::string tmp;
    AppendRune(tmp, r);
    // AppendQuoted escapes for double quotes, so both quote characters are handled apart: `'`
    // needs a backslash here and `"` does not. For other characters its outer quotes are stripped.
    if (r == '\'') {
      out += "\\'";
    } else if (r == '"') {
      out.push_back('"');
    } else {
      std::string q;
      AppendQuoted(tmp, q, asciiOnly);
      out.append(q, 1, q.size() - 2);
    }
    out.push_back('\'');
  }

  void Unicode(std::int64_t n) {
    auto u = static_cast<std::uint64_t>(n);
    // Decided before the loop below shifts u down to 0. A negative n turns into a huge u and so
    // gets no quoted character.
    const bool quoted = f_.sharp && u <= 0x10FFFF && IsPrintable(static_cast<char32_t>(u));
    const char32_t r = static_cast<char32_t>(u);
    std::string digits;
    do {
      digits.push_back(kUpperHexDigits[u & 0xF]);
      u >>= 4;
    } while (u != 0);
    // At least four digits: 0x41 gives `U+0041`, or `U+0041 'A'` with `#`. Only a precision above
    // 4 changes that.
    const std::size_t prec = f_.precPresent && f_.prec > 4 ? static_cast<std::size_t>(f_.prec) : 4;
    if (digits.size() < prec) digits.append(prec - digits.size(), '0');
    std::string s = "U+";
    s.append(digits.rbegin(), digits.rend());
    if (quoted) {
      s += " '";
      AppendRune(s, r);
      s.push_back('\'');
    }
    Pad(s);
  }

  void Integer(std::int64_t n, int base, char32_t verb, const char* digits) {
    const bool negative = n < 0;
    // The magnitude is taken in unsigned arithmetic because -n would overflow for INT64_MIN.
    std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    int prec = 0;
    if (f_.precPresent) {
      prec = f_.prec;
      // Zero with precision 0 prints no digit at all, just the padding.
      if (prec == 0 && u == 0) {
        WritePadding(f_.widPresent ? f_.wid : 0, false);
        return;
      }
    } else if (f_.zero && f_.widPresent) {
      // Zero padding is turned into a precision, so the zeros land between sign and digits: `%05d`
      // of -42 gives prec 4 and `-0042`. An explicit precision switches it off.
      prec = f_.wid;
      if (negative || f_.plus || f_.space) --prec;
    }
    // Built back to front: lowest digit first, then zeros, prefix and sign, and reversed at the
    // end. That is why the prefixes are spelt `x0` and `b0`.
    std::string num;
    do {
      num.push_back(digits[u % static_cast<unsigned>(base)]);
      u /= static_cast<unsigned>(base);
    } while (u != 0);
    while (static_cast<int>(num.size()) < prec) num.push_back('0');
    // Octal gets its 0 only if the number does not already start with one, so zero stays `0`.
    if (f_.sharp) {
      if (base == 2) num += "b0";
      else if (base == 8 && num.back() != '0') num.push_back('0');
      else if (base == 16) num += verb == 'X' ? "X0" : "x0";
    }
    if (verb == 'O') num += "o0";
    if (negative) num.push_back('-');
    else if (f_.plus) num.push_back('+');
    else if (f_.space) num.push_back(' ');
    std::string s(num.rbegin(), num.rend());
    Pad(s);
  }

  void PrintFloat(const Value& v, char32_t verb) {
    const double d = v.AsFloat();
    char conv = 0;
    int prec = -1;  // -1: the shortest digits that read back as d
    switch (verb) {
      case 'v': conv = 'g'; break;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X': conv = static_cast<char>(verb); break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
        conv = static_cast<char>(verb);
        prec = 6;
        break;
      default: return BadVerb(v, verb);
    }
    if (f_.precPresent) prec = f_.prec;
    // num[0] holds the sign, '+' when the number has none.
    std::string num = "+";
    appendFloatConversion(d, conv, prec, num);
    // Negative numbers and infinities bring their own sign. The placeholder then goes, which
    // leaves exactly one sign in num[0].
    if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
    if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {
      // Infinities keep their sign, NaN shows one only when asked to; never zero padding.
      if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
      return Pad(num);
    }
    if (f_.sharp && conv != 'b') AlternateForm(conv, prec, num);
    if (f_.plus || num[0] != '+') {
      // The zeros go after the sign: `%08.2f` of -3.14159 has five characters in num and prints
      // `-0003.14`.
      if (f_.zero && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
        out_.push_back(num[0]);
        WritePadding(f_.wid - static_cast<int>(num.size()), true);
        out_.append(num, 1);
        return;
      }
      return Pad(num);
    }
    // The placeholder plus is not printed, so it must not count towards the width either: `%06.2f`
    // of 3.14 gives `003.14`.
    std::string_view body(num);
    body.remove_prefix(1);
    if (f_.zero && f_.widPresent && f_.wid > static_cast<int>(body.size())) {
      WritePadding(f_.wid - static_cast<int>(body.size()), true);
      out_.append(body);
      return;
    }
    Pad(body);
  }

  // The `#` flag on a float (after the sign at num[0]): the point is always written and %g
  // keeps its trailing zeros up to the precision (6 when none is given) significant digits.
  static void AlternateForm(char conv, int prec, std::string& num) {
    // Counts the significant digits still owed. 1.5 under `%#g` starts at 6, uses two and gets
    // four zeros, `1.50000`. For e and f it is 0, so only the point is added: `%#.0f` of 3 gives
    // `3.`.
    int digits = 0;
    if (conv == 'g' || conv == 'G' || conv == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool point = false, nonzero = false;
    for (std::size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && conv != 'x' && conv != 'X')) {
        // The exponent is set aside so that zeros go in front of it: `%#.3g` turns `1e+20` into
        // `1.00e+20`.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        // Leading zeros are not significant: 0.05 has one significant digit, the 5.
        if (c != '0') nonzero = true;
        if (nonzero) --digits;
      }
    }
    if (!point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 is one significant digit
      num.push_back('.');
    }
    if (digits > 0) num.append(static_cast<std::size_t>(digits), '0');
    num += tail;
  }

  std::string& out_;
  Flags f_;
  // Reset for each conversion and cleared by a bad index or by a number written after an index;
  // Run then prints the BADINDEX note in place of a value.
  bool goodArgNum_ = true;
};

}  // namespace

// Keeps what out already holds. Each call has its own Formatter, so no flags carry over from one
// format to the next.
void AppendPrintf(std::string_view format, std::span<const Value> args, std::string& out) {
  Formatter(out).Run(format, args);
}

}  // namespace web::htmltemplate::internal
