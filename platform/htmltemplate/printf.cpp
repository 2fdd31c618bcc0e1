/*
 * Expands printf-style format strings over dynamically typed values, appending the result to a
 * string the caller owns. AppendPrintf wraps that string in a Formatter, whose Run reads one
 * directive at a time into a shared set of flags and then prints the matching argument according
 * to its type. Lists, maps and records recurse under the same verb and flags. Mistakes in the
 * format or the arguments do not stop the work; they show up in the output as text starting with
 * `%!`. The UTF-8 and quoting functions at the end serve the formatter, which measures and cuts
 * text in code points.
 */
#include "platform/htmltemplate/printf.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace web::htmltemplate {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
// Bound for widths and precisions. ParseNum stops reading once its number exceeds this, so its
// multiplication by ten stays far inside the range of int.
constexpr int kMaxWidth = 1000000;

// A malformed byte counts as one, because DecodeRune then reports a length of 1.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    DecodeRune(s, i, len);
    i += len;
    ++n;
  }
  return n;
}

// State of one directive. The present flags matter because zero is a real value: `%.0s` prints
// nothing, while `%s` prints the whole text.
struct Flags {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

// Only appends to `out_`, which is held by reference and must outlive the formatter. The printers
// read `f_` instead of taking parameters, so a width applies to each element of a list and not to
// the list: `%3d` over 1 and 2 gives `[  1   2]`.
class Formatter {
 public:
  explicit Formatter(std::string& out) : out_(out) {}

  // Reads flags, width, precision and verb in that fixed order. A `*` takes its argument before
  // the value does, so `%*d` with 5 and 42 prints 42 after three spaces.
  void Run(std::string_view format, std::span<const Value> args) {
    std::size_t argNum = 0;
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
      // `-` beats `0` in either order: `%-05d` and `%0-5d` both pad on the right with spaces, as
      // zeros there would change the number.
      for (; i < end; ++i) {
        const char c = format[i];
        if (c == '#') f_.sharp = true;
        else if (c == '0') f_.zero = !f_.minus;
        else if (c == '+') f_.plus = true;
        else if (c == '-') f_.minus = true, f_.zero = false;
        else if (c == ' ') f_.space = true;
        else break;
      }
      // Width.
      if (i < end && format[i] == '*') {
        ++i;
        f_.widPresent = IntArg(args, argNum, f_.wid);
        // A negative width argument means left alignment, so -5 acts like `-5` written in the
        // format. The negation cannot overflow because IntArg has bounded the value.
        if (f_.widPresent && f_.wid < 0) {
          f_.wid = -f_.wid;
          f_.minus = true;
          f_.zero = false;
        }
        if (f_.wid > kMaxWidth) f_.widPresent = false;
        if (!f_.widPresent) {
          f_.wid = 0;
          out_ += "%!(BADWIDTH)";
        }
      } else {
        f_.widPresent = ParseNum(format, i, f_.wid);
      }
      // Precision.
      if (i < end && format[i] == '.') {
        ++i;
        if (i < end && format[i] == '*') {
          ++i;
          f_.precPresent = IntArg(args, argNum, f_.prec);
          // Unlike a width, a negative precision is refused. The directive still goes on without
          // one: `%.*d` with -1 and 7 gives `%!(BADPREC)7`.
          if (f_.prec < 0 || f_.prec > kMaxWidth) f_.precPresent = false;
          if (!f_.precPresent) {
            f_.prec = 0;
            out_ += "%!(BADPREC)";
          }
        } else {
          // The result is ignored on purpose of the syntax: a dot without digits means precision
          // 0, so `%.f` prints 2.6 as 3.
          ParseNum(format, i, f_.prec);
          f_.precPresent = true;
        }
      }
      // The format ended inside a directive, as in `50%`, which gives `50%!(NOVERB)`. Leaving the
      // loop still reaches the check for unused arguments.
      if (i >= end) {
        out_ += "%!(NOVERB)";
        break;
      }
      std::size_t len = 0;
      // The verb is a whole code point, not a byte, so a non-ASCII one is echoed intact in an
      // error text.
      const char32_t verb = DecodeRune(format, i, len);
      i += len;
      // Takes no argument and ignores flags and width, so `%5%` is a single percent sign.
      if (verb == '%') {
        out_.push_back('%');
        continue;
      }
      if (argNum >= args.size()) {
        out_ += "%!";
        AppendRune(out_, verb);
        out_ += "(MISSING)";
        continue;
      }
      PrintArg(args[argNum++], verb);
    }
    // Unused arguments are listed with their type and value. The flags are cleared for each,
    // otherwise the width or precision of the last directive would shape them.
    if (argNum < args.size()) {
      out_ += "%!(EXTRA ";
      for (std::size_t k = argNum; k < args.size(); ++k) {
        if (k > argNum) out_ += ", ";
        if (args[k].IsAbsent()) {
          out_ += "<nil>";
          continue;
        }
        out_ += TypeName(args[k]);
        out_.push_back('=');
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

  // Advances `i` past the digits it reads and returns false when there are none.
  static bool ParseNum(std::string_view s, std::size_t& i, int& num) {
    num = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (num > kMaxWidth) return false;  // absurdly large: ignore like a missing number
      num = num * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    return any;
  }

  // The argument is used up even when it is not an integer, which keeps the following value lined
  // up with its own directive. For an out-of-range integer, `num` is left just above the limit.
  static bool IntArg(std::span<const Value> args, std::size_t& argNum, int& num) {
    num = 0;
    if (argNum >= args.size()) return false;
    const Value& v = args[argNum++];
    if (v.type() != Type::kInt) return false;
    const std::int64_t n = v.AsInt();
    if (n > kMaxWidth || n < -kMaxWidth) {
      num = kMaxWidth + 1;
      return false;
    }
    num = static_cast<int>(n);
    return true;
  }

  // Zero or negative `n` writes nothing, so callers can pass width minus length without checking
  // it.
  void WritePadding(int n, bool zeros) {
    if (n > 0) out_.append(static_cast<std::size_t>(n), zeros ? '0' : ' ');
  }

  // Pads `s` to the width (counted in code points) with spaces, or zeros when `zeros`.
  void Pad(std::string_view s, bool zeros = false) {
    if (!f_.widPresent || f_.wid == 0) {
      out_.append(s);
      return;
    }
    const int width = f_.wid - static_cast<int>(RuneCount(s));
    if (!f_.minus) {
      WritePadding(width, zeros);
      out_.append(s);
    } else {
      out_.append(s);
      WritePadding(width, false);
    }
  }

  // Writes `%!verb(type=value)`. The value is printed again under `v`, which PrintArg accepts for
  // every type, so this cannot recurse back here without end.
  void BadVerb(const Value& v, char32_t verb) {
    out_ += "%!";
    AppendRune(out_, verb);
    out_.push_back('(');
    if (v.IsAbsent()) {
      out_ += "<nil>";
    } else {
      out_ += TypeName(v);
      out_.push_back('=');
      PrintArg(v.type() == Type::kInt ? Value::Int(v.AsInt()) : v, 'v');  // a month as its number
    }
    out_.push_back(')');
  }

  // Chooses the printer by type. Containers hand the verb down unchanged, so an unsuitable verb is
  // reported once per element, inside the brackets.
  void PrintArg(const Value& v, char32_t verb) {
    switch (v.type()) {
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
        out_.push_back('[');
        for (std::size_t i = 0; i < v.ListSize(); ++i) {
          if (i) out_.push_back(' ');
          PrintArg(v.ListAt(i), verb);
        }
        out_.push_back(']');
        return;
      case Type::kMap: {
        out_ += "map[";
        bool first = true;
        for (const auto& [key, elem] : v.AsMap()) {
          if (!first) out_.push_back(' ');
          first = false;
          // Keys are text and get the same verb as the elements: under `%d` each key is reported
          // as a bad verb while integer elements print normally.
          PrintText(key, Value::Text(key), verb);
          out_.push_back(':');
          PrintArg(elem, verb);
        }
        out_.push_back(']');
        return;
      }
      case Type::kRecord:
        out_.push_back('{');
        for (std::size_t i = 0; i < v.FieldCount(); ++i) {
          if (i) out_.push_back(' ');
          if (f_.plus && verb == 'v') {
            out_ += v.FieldName(i);
            out_.push_back(':');
          }
          PrintArg(v.FieldAt(i), verb);
        }
        out_.push_back('}');
        return;
      case Type::kTime:
        if (IsTextVerb(verb)) {
          const std::string s = PrintForm(v);
          return PrintText(s, Value::Text(s), verb);
        }
        return BadVerb(v, verb);
    }
  }

  // `s` is what gets printed; `v` is used only to name the type and value when the verb does not
  // suit text.
  void PrintText(std::string_view s, const Value& v, char32_t verb) {
    switch (verb) {
      case 'v':
      case 's': return Pad(Truncate(s));
      case 'q': {
        // Cutting comes before quoting, so quotes and escapes do not count towards the precision:
        // `%.2q` of abc gives "ab" in quotes. The width is applied afterwards, to the quoted form.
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
      case 'X': return HexBytes(s, verb == 'X' ? kUpperHex : kLowerHex, verb == 'X' ? 'X' : 'x');
      default: return BadVerb(v, verb);
    }
  }

  // Precision counts code points, so a multi-byte character is kept or dropped whole. The result
  // is a view into `s`.
  std::string_view Truncate(std::string_view s) const {
    if (!f_.precPresent) return s;
    std::size_t i = 0;
    for (int n = 0; n < f_.prec && i < s.size(); ++n) {
      std::size_t len = 0;
      DecodeRune(s, i, len);
      i += len;
    }
    return s.substr(0, i);
  }

  // Text in backquotes has no escapes, so whatever would need one is refused and the caller falls
  // back to AppendQuoted. Tab is the one control character allowed; a newline is not.
  static bool CanBackquote(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      std::size_t len = 0;
      const char32_t r = DecodeRune(s, i, len);
      // Length 1 marks a malformed byte. A genuine U+FFFD takes three bytes and passes.
      if (r == 0xFFFD && len == 1) return false;
      if (r == '`' || r == 0xFEFF) return false;
      if (r < ' ' && r != '\t') return false;
      if (r == 0x7F) return false;
      i += len;
    }
    return true;
  }

  // Works on bytes, so here the precision limits input bytes. The output width is worked out first
  // because digits go straight to `out_`. For three bytes it is 6; with the space flag 6 + 2 = 8;
  // with `#` as well 12 + 2 = 14, since every byte then has its own prefix. With `#` alone there
  // is one prefix, giving 8.
  void HexBytes(std::string_view b, const char* digits, char x) {
    std::size_t length = b.size();
    if (f_.precPresent && static_cast<std::size_t>(f_.prec) < length) length = static_cast<std::size_t>(f_.prec);
    int width = static_cast<int>(2 * length);
    if (width > 0) {
      if (f_.space) {
        if (f_.sharp) width *= 2;
        width += static_cast<int>(length) - 1;
      } else if (f_.sharp) {
        width += 2;
      }
    } else {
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
      case 'd': return Integer(n, 10, verb, kLowerHex);
      case 'b': return Integer(n, 2, verb, kLowerHex);
      case 'o':
      case 'O': return Integer(n, 8, verb, kLowerHex);
      case 'x': return Integer(n, 16, verb, kLowerHex);
      case 'X': return Integer(n, 16, verb, kUpperHex);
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

  // The check is made on 64 bits before narrowing; otherwise 0x100000041 would turn into the
  // letter A.
  static char32_t ValidRune(std::int64_t n) {
    if (n < 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return 0xFFFD;
    return static_cast<char32_t>(n);
  }

  // Reuses the escapes of AppendQuoted and strips its double quotes. The two quote characters are
  // handled apart because their roles swap: inside single quotes it is `'` that needs the
  // backslash.
  static void QuoteRune(char32_t r, std::string& out, bool asciiOnly) {
    out.push_back('\'');
    std::string tmp;
    AppendRune(tmp, r);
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
    char buf[32];
    const auto u = static_cast<std::uint64_t>(n);
    int prec = 4;
    // At least four digits, and at most 20 so that the text fits in `buf`. 65 gives U+0041, and
    // `#` adds the character itself in single quotes. Negative numbers print as their unsigned
    // 64-bit pattern.
    if (f_.precPresent && f_.prec > 4) prec = f_.prec > 20 ? 20 : f_.prec;
    std::snprintf(buf, sizeof buf, "U+%0*llX", prec, static_cast<unsigned long long>(u));
    std::string s = buf;
    if (f_.sharp && u <= 0x10FFFF && IsPrintable(static_cast<char32_t>(u))) {
      s += " '";
      AppendRune(s, static_cast<char32_t>(u));
      s.push_back('\'');
    }
    Pad(s);
  }

  void Integer(std::int64_t n, int base, char32_t verb, const char* digits) {
    const bool negative = n < 0;
    // Negating as unsigned also works for the smallest 64-bit integer, whose magnitude has no
    // signed form.
    std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    int prec = 0;
    if (f_.precPresent) {
      prec = f_.prec;
      // An explicit precision of 0 prints the value 0 as no digits at all, leaving only the
      // padding.
      if (prec == 0 && u == 0) {
        WritePadding(f_.widPresent ? f_.wid : 0, false);
        return;
      }
    } else if (f_.zero && f_.widPresent) {
      // Zero padding is turned into a minimum digit count, less one for a sign, so the zeros land
      // after the sign: -42 under `%05d` gets four digits and becomes -0042.
      prec = f_.wid;
      if (negative || f_.plus || f_.space) --prec;
    }
    // Built backwards, lowest digit first, then prefix and sign, and reversed at the end; this is
    // why the prefixes are spelled in reverse. 26 under `%#x` grows as `a1x0` and comes out as
    // `0x1a`. The do loop gives 0 its one digit.
    std::string num;
    do {
      num.push_back(digits[u % static_cast<unsigned>(base)]);
      u /= static_cast<unsigned>(base);
    } while (u != 0);
    while (static_cast<int>(num.size()) < prec) num.push_back('0');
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

  // Puts the digits in `num` with a sign always in front, then decides whether that sign is shown
  // and where padding goes.
  void PrintFloat(const Value& v, char32_t verb) {
    const double d = v.AsFloat();
    std::string num;
    if (std::isnan(d)) {
      num = "NaN";
    } else if (std::isinf(d)) {
      num = d > 0 ? "+Inf" : "-Inf";
    } else {
      switch (verb) {
        case 'v':
          AppendFloat(d, num);
          break;
        case 'g':
        case 'G':
          if (!f_.precPresent) {
            AppendFloat(d, num);
            if (verb == 'G') {
              for (char& c : num) if (c == 'e') c = 'E';
            }
            break;
          }
          [[fallthrough]];
        case 'e':
        case 'E':
        case 'f':
        case 'F': {
          // The verb goes into a C format string, which is sound only because this branch is
          // reached for the listed letters alone.
          char fmt[8] = {'%', '.', '*', static_cast<char>(verb), 0};
          char buf[512];
          const int prec = f_.precPresent ? (f_.prec > 400 ? 400 : f_.prec) : 6;
          const int len = std::snprintf(buf, sizeof buf, fmt, prec, d);
          if (len > 0 && static_cast<std::size_t>(len) < sizeof buf) {
            num.assign(buf, static_cast<std::size_t>(len));
          } else {
            // Large values overflow the fixed buffer: 1e308 with 400 decimals needs 710
            // characters. The first call returned the full length, so the second try is sized
            // exactly, plus the terminator.
            std::vector<char> big(static_cast<std::size_t>(len) + 1);
            std::snprintf(big.data(), big.size(), fmt, prec, d);
            num.assign(big.data(), static_cast<std::size_t>(len));
          }
          break;
        }
        default: return BadVerb(v, verb);
      }
    }
    if (!std::isfinite(d)) {
      // Infinities keep their sign, NaN shows one only when asked to; never zero padding.
      if (num[0] == 'N' && (f_.plus || f_.space)) num.insert(num.begin(), f_.plus ? '+' : ' ');
      return Pad(num);
    }
    // With a sign guaranteed, the tests below need to look only at the first character. A plus
    // added here is removed again unless a flag asked for it.
    if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
    if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
    if (f_.plus || num[0] != '+') {
      if (f_.zero && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
        // The sign must precede the zeros: -3.5 under `%08.2f` is -3.50, five characters, so three
        // zeros go in between and give -0003.50.
        out_.push_back(num[0]);
        WritePadding(f_.wid - static_cast<int>(num.size()), true);
        out_.append(num, 1);
        return;
      }
      return Pad(num);
    }
    std::string_view body(num);
    body.remove_prefix(1);
    if (f_.zero && f_.widPresent && f_.wid > static_cast<int>(body.size())) {
      WritePadding(f_.wid - static_cast<int>(body.size()), true);
      out_.append(body);
      return;
    }
    Pad(body);
  }

  std::string& out_;
  Flags f_;
};

}  // namespace

// Needs `i` inside `s`. Malformed input yields U+FFFD with `len` 1, so loops always advance and
// can tell it from an encoded U+FFFD, which has `len` 3. Bytes C3 A9 give 3 shifted left by 6,
// plus 0x29, which is 0xE9.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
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
  // The last continuation byte sits at `i + n`, so a sequence cut off by the end of the text is
  // malformed.
  if (i + n >= s.size()) return 0xFFFD;
  for (std::size_t k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // `kMin` holds the smallest code point for each sequence length and rejects overlong forms, such
  // as C0 80 for zero.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = n + 1;
  return cp;
}

// Surrogates and values above U+10FFFF are replaced by U+FFFD, so what is appended is valid UTF-8.
// U+20AC becomes E2 82 AC.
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

// Works by exclusion: above ASCII, a code point not ruled out here counts as printable, unassigned
// ones included.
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
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF, which are
  // noncharacters.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

void AppendQuoted(std::string_view s, std::string& out, bool asciiOnly) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const char32_t r = DecodeRune(s, i, len);
    // A malformed byte is shown by its own value, `\xc3` for a lone C3, instead of being lost as
    // U+FFFD.
    if (r == 0xFFFD && len == 1) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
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
    // Reached only by characters without a short escape. The longest form is ten characters, which
    // fits with its terminator.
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

// Adds to `out` without clearing it. The formatter lives for one call, so no flags carry over to
// the next.
void AppendPrintf(std::string_view format, std::span<const Value> args, std::string& out) {
  Formatter(out).Run(format, args);
}

}  // namespace web::htmltemplate
