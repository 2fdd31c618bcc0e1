/*
 * Pins down the text that values turn into: the default print form, the printf verbs with their
 * flags and diagnostics, and the html, js and urlquery escapers. The printf tests are tables of a
 * format, its arguments and the exact output, run through one helper. Several formats in a row
 * often share a case, separated by a bar or semicolon, so arguments are used up from left to right
 * across the whole string. The functions under test append to a string, which is why the helper
 * starts with an empty one and the escaper test clears its own between checks.
 */
#include "platform/htmltemplate/internal/printf.hpp"

#include "platform/htmltemplate/internal/funcs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace web::htmltemplate::internal {
namespace {

using namespace std::chrono;

TEST(PrintForm, FloatsTimesAndContainers) {
  struct Case {
    Value v;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  static const std::vector<Value> elems{Value::Text("a"), Value(), Value::Float(1.5)};
  // Floats print with the fewest digits that read back as the same value, so 0.1 + 0.2 shows its
  // 17 digits. The exponent form starts at 1e6 and below 1e-4: 999999 and 0.0001 stay plain, 1e6
  // and 1e-5 do not. Map entries come out ordered by key, whatever order they were given in. A
  // time is built from a UTC instant and an offset: 08:05 with 1h prints 09:05 +0100, and the
  // offset is repeated where the zone has no name. One nanosecond into 2024 at -5:30 falls on 31
  // December.
  const Case cases[] = {
      {Value::Float(1e6), "1e+06"},
      {Value::Float(123456789.0), "1.23456789e+08"},
      {Value::Float(1e-5), "1e-05"},
      {Value::Float(1.5e300), "1.5e+300"},
      {Value::Float(999999), "999999"},
      {Value::Float(100000), "100000"},
      {Value::Float(0.0001), "0.0001"},
      {Value::Float(1.25), "1.25"},
      {Value::Float(100), "100"},
      {Value::Float(0.1 + 0.2), "0.30000000000000004"},
      {Value::Float(-0.0), "-0"},
      {Value::Float(std::nan("")), "NaN"},
      {Value::Float(inf), "+Inf"},
      {Value::Float(-inf), "-Inf"},
      {Value::Int(-42), "-42"},
      {Value::Bool(false), "false"},
      {Value(), "<nil>"},
      {Value::List(elems), "[a <nil> 1.5]"},
      {Value::OwnedMap(Map{{"b", Value::Int(2)}, {"a", Value::Int(1)}}), "map[a:1 b:2]"},
      {Value::TimeOf(Time{sys_days{2024y / 3 / 7} + 8h + 5min, 1h}), "2024-03-07 09:05:00 +0100 +0100"},
      {Value::TimeOf(Time{sys_days{2024y / 3 / 7} + 9h + 5min + 500ms, 0s}), "2024-03-07 09:05:00.5 +0000 UTC"},
      {Value::TimeOf(Time{sys_days{2024y / 3 / 7}, 0s}, "GMT"), "2024-03-07 00:00:00 +0000 GMT"},
      {Value::TimeOf(Time{sys_days{2024y / 1 / 1} + 1ns, -5h - 30min}, "X"), "2023-12-31 18:30:00.000000001 -0530 X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(PrintForm(c.v), c.want);
  }
}

// Runs one format over `args` and returns just what AppendPrintf added.
std::string formatted(std::string_view format, std::vector<Value> args) {
  std::string out;
  AppendPrintf(format, args, out);
  return out;
}

TEST(Printf, VerbsFlagsAndDiagnostics) {
  // A trusted value keeps its kind in diagnostics: %d on it reports HTML=x, not string=x.
  const Value html = Value::Trusted(Kind::kHTML, "x");
  const std::vector<Value> texts{Value::Text("a"), Value::Text("b")};
  const std::vector<Value> ints{Value::Int(1), Value::Int(2)};
  struct Case {
    const char* format;
    std::vector<Value> args;
    std::string want;
  };
  // Zero padding goes after the sign: %08.3f turns -3.142 into -003.142. A star takes its number
  // from the arguments, so %-*d with -3 and 7 gives 7 and two blanks. A star argument of the wrong
  // type is used up and reported, and the value then prints without it. Width counts code points,
  // not bytes: the two-byte letter under %5s gets four blanks. %.1q cuts the text before quoting
  // it. Lists and maps apply the verb and width to each element, and a width also applies inside a
  // diagnostic.
  const Case cases[] = {
      {"%5d;%-5s;%x;%X;%q;%v;%.2f;%08.3f;%t;%c",
       {Value::Int(42), Value::Text("ab"), Value::Text("hi"), Value::Int(255), Value::Text("a\n"), Value::Float(1.5),
        Value::Float(3.14159), Value::Float(-3.14159), Value::Bool(true), Value::Int(65)},
       "   42;ab   ;6869;FF;\"a\\n\";1.5;3.14;-003.142;true;A"},
      {"%d %s", {Value::Text("x")}, "%!d(string=x) %!s(MISSING)"},
      {"%d", {Value::Int(1), Value::Int(2)}, "1%!(EXTRA int=2)"},
      {"%d", {Value::Int(1), Value::Int(2), Value::Text("a"), Value()}, "1%!(EXTRA int=2, string=a, <nil>)"},
      {"%v/%s", {Value(), Value()}, "<nil>/%!s(<nil>)"},
      {"%z %d %t", {Value::Int(1), html, Value::Float(1.5)}, "%!z(int=1) %!d(HTML=x) %!t(float64=1.5)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%*d|%-*d|%.*s", {Value::Int(4), Value::Int(7), Value::Int(-3), Value::Int(7), Value::Int(2), Value::Text("xyz")},
       "   7|7  |xy"},
      {"%*d", {Value::Text("w"), Value::Int(7)}, "%!(BADWIDTH)7"},
      {"%.*d", {Value::Text("p"), Value::Int(7)}, "%!(BADPREC)7"},
      {"%.3s|%5s|%-4q|%.1q", {Value::Text("abcdef"), Value::Text("\xC3\xA9"), Value::Text("a"), Value::Text("xy")},
       "abc|    \xC3\xA9|\"a\" |\"x\""},
      {"%+d|% d|%05d|%.3d|%x|%#x|%#o|%b|%o|%O", {Value::Int(5), Value::Int(5), Value::Int(-42), Value::Int(7),
                                                 Value::Int(-255), Value::Int(255), Value::Int(8), Value::Int(5),
                                                 Value::Int(8), Value::Int(8)},
       "+5| 5|-0042|007|-ff|0xff|010|101|10|0o10"},
      {"% x|%#x|% #X|%.1x", {Value::Text("hi"), Value::Text("hi"), Value::Text("hi"), Value::Text("hi")},
       "68 69|0x6869|0X68 0X69|68"},
      {"%q|%+q|%#q|%#q", {Value::Text("\xC3\xA9\xC2\xA0\xE2\x80\xA8\x01\xFF"), Value::Text("\xC3\xA9"), Value::Text("a\"b"),
                          Value::Text("a`b")},
       "\"\xC3\xA9\\u00a0\\u2028\\x01\\xff\"|\"\\u00e9\"|`a\"b`|\"a`b\""},
      {"%q|%q|%U|%#U|%c", {Value::Int('A'), Value::Int('\''), Value::Int(0x1F600), Value::Int('x'), Value::Int(-1)},
       "'A'|'\\''|U+1F600|U+0078 'x'|\xEF\xBF\xBD"},
      {"%e|%E|%g|%.3g|%G|%6.2f|%-8.1f|%+.1e", {Value::Float(1234.5), Value::Float(1234.5), Value::Float(1.234e-05),
                                              Value::Float(1234.5678), Value::Float(1e-7), Value::Float(3.14159),
                                              Value::Float(2.25), Value::Float(12345)},
       "1.234500e+03|1.234500E+03|1.234e-05|1.23e+03|1E-07|  3.14|2.2     |+1.2e+04"},
      {"%f|%05.1f|%v|%x", {Value::Float(std::numeric_limits<double>::infinity()), Value::Float(-std::nan("")),
                          Value::Float(-0.0), Value::Float(1.5)},
       "+Inf|  NaN|-0|0x1.8p+00"},
      {"%s|%d|%q|%5v", {Value::List(texts), Value::List(ints), Value::List(texts), Value::List(ints)},
       "[a b]|[1 2]|[\"a\" \"b\"]|[    1     2]"},
      {"%v|%d", {Value::OwnedMap(Map{{"k", Value::Int(1)}}), Value::OwnedMap(Map{{"k", Value::Text("v")}})},
       "map[k:1]|map[%!d(string=k):%!d(string=v)]"},
      {"%d%%|%5t|%-6v|", {Value::Int(50), Value::Bool(false), Value::Bool(true)}, "50%|false|true  |"},
      {"%5d|%s", {Value::Text("x"), Value::Int(42)}, "%!d(string=    x)|%!s(int=42)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(formatted(c.format, c.args), c.want);
  }
}

// Argument indexes, the float conversions %b %x %X, the # flag on floats, and the limits on
// width and precision.
TEST(Printf, IndexesFloatFormsAndLimits) {
  // Shared by several cases below, mostly where the value matters less than the index or flag
  // applied to it.
  const Value one = Value::Int(1), two = Value::Int(2), f15 = Value::Float(1.5);
  const std::vector<Value> ints{one, two}, floats{f15, Value::Float(2)};
  struct Case {
    const char* format;
    std::vector<Value> args;
    std::string want;
  };
  // An index also sets where counting resumes, so %[2]d %d prints arguments 2 and 3. In
  // %[3]*.[2]*[1]f the width is argument 3 (6), the precision argument 2 (2) and the value
  // argument 1, giving 12.00 with one blank before it. %b prints an integer times a power of two:
  // 6755399441055744 is 1.5 times 2 to the 52nd, hence p-52. Ties round to even: %.0x of 1.5
  // becomes 2, printed 0x1p+01, while 1.03125 (0x1.08) at one digit goes down to 0x1.0. For
  // hexadecimal floats the zero padding comes before the 0x: 00x1p+01.
  const Case cases[] = {
      // Argument indexes; with one, left-over arguments are not reported.
      {"%[2]d %[1]d", {one, two}, "2 1"},
      {"%[2]d %d|%[1]d", {one, two, Value::Int(3)}, "2 3|1"},
      {"%[3]*.[2]*[1]f", {Value::Float(12.0), two, Value::Int(6)}, " 12.00"},
      {"%[1]d %[1]x %[1]o", {Value::Int(10)}, "10 a 12"},
      {"%[3]d|%[0]d|%[x]d|%[1]|%[", {one}, "%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)|%!|(int=1)%!(NOVERB)"},
      {"%[1]2d|%[1].2d", {one}, "%!d(BADINDEX)|%!d(BADINDEX)"},
      {"%[2]d", {one}, "%!d(BADINDEX)"},
      {"%[", {}, "%!(NOVERB)"},
      {"%[]d", {one}, "%!d(BADINDEX)"},
      // Floats as binary exponent and hexadecimal mantissa.
      {"%x|%X|%b", {f15, f15, f15}, "0x1.8p+00|0X1.8P+00|6755399441055744p-52"},
      {"%x|%x|%x|%b|%b", {Value::Float(0), Value::Float(-1024), Value::Float(5e-324), Value::Float(0), Value::Float(-1)},
       "0x0p+00|-0x1p+10|0x1p-1074|0p-1074|-4503599627370496p-52"},
      {"%.0x|%.1x|%.3X|%11.2x|%+x|%08x", {f15, Value::Float(1.03125), Value::Float(3.0), f15, f15, Value::Float(2)},
       "0x1p+01|0x1.0p+00|0X1.800P+01| 0x1.80p+00|+0x1.8p+00|00x1p+01"},
      {"%x|%b", {Value::Float(std::numeric_limits<double>::infinity()), Value::Float(std::nan(""))}, "+Inf|NaN"},
      {"%x", {Value::List(floats)}, "[0x1.8p+00 0x1p+01]"},
      // The # flag: always a point; %g keeps trailing zeros to its precision.
      {"%#.0f|%#g", {f15, f15}, "2.|1.50000"},
      {"%#.0e|%#.3g|%#g|%#g|%#g", {f15, Value::Float(1), Value::Float(123456), Value::Float(1234567), Value::Float(0)},
       "2.e+00|1.00|123456.|1.234567e+06|0.00000"},
      {"%#.4g|%#g|%#.0x|%#8.1f|%#v", {Value::Float(1e10), Value::Float(0.001), Value::Float(1), Value::Float(-2),
                                      Value::Float(1)},
       "1.000e+10|0.00100000|0x1.p+00|    -2.0|1"},
      // %v takes a precision as %g does; + on %v is not a sign (it names record fields).
      {"%.3v|%.0v|%.10v|%8.2v", {Value::Float(3.14159), Value::Float(2.5), Value::Float(1e6), Value::Float(1234)},
       "3.14|2|1000000| 1.2e+03"},
      {"%+v|%+v|%+v|%+d|%+.1f", {Value::Int(5), Value::Float(1.5), Value::List(ints), Value::Int(5), f15},
       "5|1.5|[1 2]|+5|+1.5"},
      // The 0 flag pads numbers only.
      {"%05s|%05q|%06x|%05d|%-05d", {Value::Text("ab"), Value::Text("a"), Value::Text("hi"), Value::Int(-3),
                                     Value::Int(-3)},
       "   ab|  \"a\"|  6869|-0003|-3   "},
      // A width or precision past 1000000 in the format gives up on the rest of it.
      {"%99999999d rest", {one}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%.99999999d", {one}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%*d|%.*d", {Value::Int(1000001), one, Value::Int(-1), two}, "%!(BADWIDTH)1|%!(BADPREC)2"},
      {"%-*d|", {Value::Int(-3), one}, "1  |"},
      // Any precision up to that is honoured.
      {"%.401f", {Value::Float(1)}, "1." + std::string(401, '0')},
      {"%.*e", {Value::Int(1000), Value::Float(0.5)}, "5." + std::string(1000, '0') + "e-01"},
      // Non-float verbs on floats are diagnostics even for NaN.
      {"%d|%s", {Value::Float(std::nan("")), Value::Float(-std::numeric_limits<double>::infinity())},
       "%!d(float64=NaN)|%!s(float64=-Inf)"},
      // %U honours any precision.
      {"%.8U|%#.6U", {Value::Int(0x41), Value::Int(0x41)}, "U+00000041|U+000041 'A'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // The long-precision cases compare the complete output, so a formatter that cut its digits off
    // at a fixed buffer size would fail here.
    EXPECT_EQ(formatted(c.format, c.args), c.want);
  }
}

TEST(Builtins, EscapingTables) {
  std::string out;
  // The length is given because the text ends in a NUL byte, which a string_view made from the
  // bare literal would stop at. The 17th byte is that NUL, and it comes out as U+FFFD.
  AppendHtmlBuiltin(std::string_view("<a href=\"x\">'&'+\0", 17), out);
  EXPECT_EQ(out, "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;+\xEF\xBF\xBD");
  out.clear();
  AppendJsBuiltin("\\'\"<>&= \x01\xC3\xA9\xE2\x80\xA8", out);
  EXPECT_EQ(out, "\\\\\\'\\\"\\u003C\\u003E\\u0026\\u003D \\u0001\xC3\xA9\\u2028");
  out.clear();
  // A space becomes a plus sign, and a non-ASCII letter is escaped byte by byte, C3 A9 giving
  // %C3%A9. The four marks at the end stay as they are.
  AppendUrlqueryBuiltin("a b&c=d/\xC3\xA9~-._", out);
  EXPECT_EQ(out, "a+b%26c%3Dd%2F%C3%A9~-._");
  // As chain functions they escape the print form and ignore trusted kinds.
  out.clear();
  // Both calls append to the same string, so the expected text is the two results joined: the
  // escaped <nil> of an absent value, then the tag.
  HtmlBuiltinEscape(Value(), out);
  HtmlBuiltinEscape(Value::Trusted(Kind::kHTML, "<b>"), out);
  EXPECT_EQ(out, "&lt;nil&gt;&lt;b&gt;");
}

}  // namespace
}  // namespace web::htmltemplate::internal
