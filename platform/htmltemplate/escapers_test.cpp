/*
 * Pins the exact bytes produced by the template escapers and the context that the tracker reaches
 * after static text. Most tests loop over a table of inputs and expected results, and stream the
 * row's name or input so that a failure identifies itself while the remaining rows still run. Two
 * tests instead compare single-pass code on random input with slower equivalents kept here:
 * byte-at-a-time references, and a chain run one function after another. Their generators have
 * fixed seeds, so a failing input comes back on the next run.
 */
#include "platform/htmltemplate/internal/escapers.hpp"

#include "platform/htmltemplate/internal/context.hpp"
#include "platform/htmltemplate/internal/entity.hpp"
#include "platform/htmltemplate/internal/transition.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

namespace web::htmltemplate::internal {
namespace {

using AppendFn = void (*)(std::string_view, Kind, std::string&);

// One row of the escaper table. Input and expectation are std::string rather than C strings
// because some rows contain NUL bytes, which would otherwise end the text early.
struct EscCase {
  const char* name;
  AppendFn fn;
  Kind kind;
  std::string in;
  std::string want;
};

// The seed bracket is cut off again before comparing. An escaper that assigned to its output
// instead of appending would lose the first character of its result here, or make substr throw if
// the result were empty.
std::string apply(AppendFn fn, std::string_view in, Kind k) {
  std::string out = "[";  // escapers append; they must keep what is there
  fn(in, k, out);
  return out.substr(1);
}

// The same check for functions of the chain type, which take no separate Kind because the Value
// carries it. Overload resolution picks this form from the function pointer's type.
std::string apply(EscapeFn fn, const Value& in) {
  std::string out = "[";
  fn(in, out);
  return out.substr(1);
}

// Runs each escaper on small inputs chosen for one rule apiece. The same text often appears under
// two kinds, since the Kind decides whether an escaper keeps existing markup or treats the input
// as plain text.
TEST(Escapers, ReplacementTables) {
  using std::string_literals::operator""s;
  // Literals such as "\xBD" "b" are split because a hex escape would otherwise swallow the
  // following b as another digit. In the row for short percent signs, the first % has no digits
  // and becomes %25, %4 is followed by | and becomes %254, and %41 is a complete escape and stays.
  // In the first CSS row, \22 needs a space because b is a hex digit, \3c and \2f need none
  // because a backslash and an s follow, and the final \3e gets one because the text after it is
  // not known.
  const EscCase cases[] = {
      {"html: NUL becomes U+FFFD", &AppendHTMLEscaped, Kind::kPlain, "a\0b"s, "a\xEF\xBF\xBD" "b"},
      {"html: invalid UTF-8 is copied", &AppendHTMLEscaped, Kind::kPlain, "\xFF<\xC3", "\xFF&lt;\xC3"},
      {"html: trusted HTML unchanged", &AppendHTMLEscaped, Kind::kHTML, "<b>&amp;</b>", "<b>&amp;</b>"},
      {"html: other kinds are text", &AppendHTMLEscaped, Kind::kURL, "a&b", "a&amp;b"},
      {"rcdata: trusted HTML keeps &", &AppendRCDATAEscaped, Kind::kHTML, "<b>&amp;</b>", "&lt;b&gt;&amp;&lt;/b&gt;"},
      {"attr: trusted HTML stripped", &AppendAttrEscaped, Kind::kHTML, "<i>a&amp;'b'</i>", "a&amp;&#39;b&#39;"},
      {"nospace: control and white space", &AppendNoSpaceEscaped, Kind::kPlain, "\v\f\r=`\0"s,
       "&#11;&#12;&#13;&#61;&#96;&#xfffd;"},
      {"nospace: noncharacters", &AppendNoSpaceEscaped, Kind::kPlain, "\xEF\xB7\x90|\xEF\xBF\xBF|\xEF\xBF\xBD",
       "&#xfdd0;|&#xffff;|&#xfffd;"},
      {"nospace: invalid byte counts as U+FFFD", &AppendNoSpaceEscaped, Kind::kPlain, "a\xFF" "b", "a&#xfffd;b"},
      {"nospace: other non-ASCII copied", &AppendNoSpaceEscaped, Kind::kPlain, "\xC5\xBE", "\xC5\xBE"},
      {"nospace: empty", &AppendNoSpaceEscaped, Kind::kPlain, "", "ZgotmplZ"},
      {"nospace: tags only is not empty", &AppendNoSpaceEscaped, Kind::kHTML, "<b></b>", ""},
      {"nospace: trusted keeps &", &AppendNoSpaceEscaped, Kind::kHTML, "<b>a &amp; b</b>", "a&#32;&amp;&#32;b"},
      {"attr name: lower-cased", &AppendAttrNameFiltered, Kind::kPlain, "CHECKED", "checked"},
      {"attr name: srclang is plain", &AppendAttrNameFiltered, Kind::kPlain, "srclang", "srclang"},
      {"attr name: URL type", &AppendAttrNameFiltered, Kind::kPlain, "xlink:href", "ZgotmplZ"},
      {"attr name: event handler", &AppendAttrNameFiltered, Kind::kPlain, "OnFoo", "ZgotmplZ"},
      {"attr name: unsafe", &AppendAttrNameFiltered, Kind::kPlain, "value", "ZgotmplZ"},
      {"attr name: HTML type", &AppendAttrNameFiltered, Kind::kPlain, "srcdoc", "ZgotmplZ"},
      {"attr name: punctuation", &AppendAttrNameFiltered, Kind::kPlain, "a-b", "ZgotmplZ"},
      {"attr name: trusted", &AppendAttrNameFiltered, Kind::kHTMLAttr, "a=\"b\"", "a=\"b\""},
      {"url filter: javascript", &AppendURLFiltered, Kind::kPlain, "javascript:alert(1)", "#ZgotmplZ"},
      {"url filter: colon before slash", &AppendURLFiltered, Kind::kPlain, "page?x=a:b", "#ZgotmplZ"},
      {"url filter: fragment colon", &AppendURLFiltered, Kind::kPlain, "#frag:x", "#ZgotmplZ"},
      {"url filter: http without slashes", &AppendURLFiltered, Kind::kPlain, "http:x", "http:x"},
      {"url filter: colon after slash", &AppendURLFiltered, Kind::kPlain, "/a:b", "/a:b"},
      {"url filter: trusted", &AppendURLFiltered, Kind::kURL, "javascript:x", "javascript:x"},
      {"url filter: trusted HTML is text", &AppendURLFiltered, Kind::kHTML, "data:x", "#ZgotmplZ"},
      {"normaliser: lone and short %", &AppendURLNormalized, Kind::kPlain, "%|%4|%41", "%25%7c%254%7c%41"},
      {"normaliser: bytes", &AppendURLNormalized, Kind::kPlain, "\x01\x7F\xC5\xBE", "%01%7f%c5%be"},
      {"normaliser: reserved kept", &AppendURLNormalized, Kind::kPlain, "!#$&*+,/:;=?@[]-._~", "!#$&*+,/:;=?@[]-._~"},
      {"query: everything reserved", &AppendURLQueryEscaped, Kind::kPlain, "a&b=c d/\xC3\xA9#%",
       "a%26b%3dc%20d%2f%c3%a9%23%25"},
      {"query: trusted URL normalised", &AppendURLQueryEscaped, Kind::kURL, "a b&c", "a%20b&c"},
      {"srcset: trusted", &AppendSrcsetEscaped, Kind::kSrcset, "a b, c", "a b, c"},
      {"srcset: leading space kept", &AppendSrcsetEscaped, Kind::kPlain, " /a.png 1x,\t/b.png", " /a.png 1x,\t/b.png"},
      {"srcset: URL normalised", &AppendSrcsetEscaped, Kind::kPlain, "/a\"b 2x", "/a%22b 2x"},
      {"srcset: bad scheme with space", &AppendSrcsetEscaped, Kind::kPlain, "/a 1x, tel:1", "/a 1x,#ZgotmplZ"},
      {"srcset: trusted URL commas", &AppendSrcsetEscaped, Kind::kURL, "/a,b c", "/a%2cb%20c"},
      {"js string: controls", &AppendJSStrEscaped, Kind::kPlain, "\v\b\x1f\f", "\\u000b\\u0008\\u001f\\f"},
      {"js string: invalid UTF-8 copied", &AppendJSStrEscaped, Kind::kPlain, "\xFF\xE2\x80", "\xFF\xE2\x80"},
      {"js string: trusted JSStr keeps backslashes", &AppendJSStrEscaped, Kind::kJSStr, "a\\'b\"", "a\\\\u0027b\\u0022"},
      {"js string: trusted JS is text", &AppendJSStrEscaped, Kind::kJS, "a\\b", "a\\\\b"},
      {"template literal", &AppendJSTmplLitEscaped, Kind::kJSStr, "${a}\\`", "\\u0024\\u007ba\\u007d\\\\\\u0060"},
      {"regexp", &AppendJSRegexpEscaped, Kind::kPlain, "a|b-c^$?{}", "a\\|b\\-c\\^\\$\\?\\{\\}"},
      {"regexp: line separators", &AppendJSRegexpEscaped, Kind::kPlain, "\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"regexp: empty", &AppendJSRegexpEscaped, Kind::kPlain, "", "(?:)"},
      {"css: space before hex and at the end", &AppendCSSEscaped, Kind::kPlain, "a\"b</style>",
       "a\\22 b\\3c\\2fstyle\\3e "},
      {"css: no space after \\\\", &AppendCSSEscaped, Kind::kPlain, "\\1", "\\\\1"},
      {"css: NUL and controls", &AppendCSSEscaped, Kind::kPlain, "\0\t\n"s, "\\0 \\9 \\a "},
      {"css: trusted CSS is text", &AppendCSSEscaped, Kind::kCSS, "a;b", "a\\3b b"},
      {"css value: plain values", &AppendCSSValueFiltered, Kind::kPlain, "10px solid #abc !important",
       "10px solid #abc !important"},
      {"css value: colon", &AppendCSSValueFiltered, Kind::kPlain, "color:red", "color:red"},
      {"css value: decoded", &AppendCSSValueFiltered, Kind::kPlain, "\\72 ed", "red"},
      {"css value: double hyphen", &AppendCSSValueFiltered, Kind::kPlain, "a--b", "ZgotmplZ"},
      {"css value: -moz-binding", &AppendCSSValueFiltered, Kind::kPlain, "-moz-binding", "ZgotmplZ"},
      {"css value: escaped expression", &AppendCSSValueFiltered, Kind::kPlain, "E\\58PRESSION", "ZgotmplZ"},
      {"css value: at-rule", &AppendCSSValueFiltered, Kind::kPlain, "@import", "ZgotmplZ"},
      {"css value: escaped paren", &AppendCSSValueFiltered, Kind::kPlain, "a\\28", "ZgotmplZ"},
      {"css value: trusted", &AppendCSSValueFiltered, Kind::kCSS, "a(b)", "a(b)"},
  };
  for (const EscCase& c : cases) EXPECT_EQ(apply(c.fn, c.in, c.kind), c.want) << c.name;
}

// Byte-at-a-time forms of two tables, to check the block copies at every alignment.
std::string referenceHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\0': out += "\xEF\xBF\xBD"; break;
      case '"': out += "&#34;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Works on bytes, not characters, so multi-byte sequences and invalid UTF-8 both land here
      // and pass through unchanged.
      default: out += c;
    }
  }
  return out;
}

std::string referenceJSStr(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The unsigned type is needed where char is signed: a byte such as 0xC5 would be negative,
    // pass the test for c < 0x20 and be written as a control character.
    const auto c = static_cast<unsigned char>(s[i]);
    if (s.substr(i).starts_with("\xE2\x80\xA8") || s.substr(i).starts_with("\xE2\x80\xA9")) {
      // Reading s[i + 2] stays in range because a full three-byte match was just found. A cut-off
      // sequence such as E2 80 matches neither prefix and is copied byte by byte further down.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two bytes, and the loop's own increment skips the third.
      i += 2;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '/') {
      out += "\\/";
    } else if (c == '"' || c == '&' || c == '\'' || c == '`' || c == '+' || c == '<' || c == '>') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// URL escaping byte by byte: unreserved characters kept, and when normalising also reserved
// ones and a % before two hex digits.
std::string referenceURL(std::string_view s, bool norm) {
  // The cast keeps the argument within the range isxdigit accepts; passing a negative char is
  // undefined behaviour.
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // In the default C locale isalnum accepts only ASCII letters and digits, so each byte of a
    // non-ASCII character is encoded on its own. The test i + 2 < s.size() guards both look-ahead
    // reads and makes a % with fewer than two characters after it count as a lone one. Only the %
    // needs this look-ahead, since its two digits are kept as alphanumerics anyway: %4a stays
    // whole when normalising and becomes %254a when not.
    const bool kept = std::isalnum(c) != 0 || std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos ||
                      (norm && std::string_view("!#$&*+,/:;=?@[]").find(static_cast<char>(c)) != std::string_view::npos) ||
                      (norm && c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]));
    if (kept) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      // Writes lower-case digits with a leading zero, so byte 0x01 gives %01 and a space gives
      // %20. The escapers must match this letter case.
      std::snprintf(buf, sizeof buf, "%%%02x", c);
      out += buf;
    }
  }
  return out;
}

// Joins up to 39 random pieces per round and requires four escapers to agree with the references.
// Mixing one-byte and longer pieces moves the special bytes to varying offsets, which reaches the
// edges between copied runs and replaced bytes.
TEST(Escapers, BlockCopiesAgreeWithBytewiseReference) {
  std::mt19937 rng(7);
  // Includes cut-off forms next to the complete ones: E2 and E2 80 beside the line separators, and
  // %a and %zz beside %4a. The NUL is built with a count because a "\0" literal would convert to
  // an empty string.
  const std::string pieces[] = {"a", "bcdefgh", "<", "&", "\"", "'", "+", ">", std::string(1, '\0'), "\x01", "\t",
                                "\\", "/", "`", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80", "\xE2", "\xC5\xBE", " ",
                                "%", "%4a", "%zz", "%a", "#", "?", "=", "~", "\x7f", "\xff"};
  for (int round = 0; round < 4000; ++round) {
    std::string in;
    // Gives 0 to 39 pieces, so the empty input can come up as well.
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) in += pieces[rng() % std::size(pieces)];
    EXPECT_EQ(apply(&AppendHTMLEscaped, in, Kind::kPlain), referenceHTML(in)) << in;
    EXPECT_EQ(apply(&AppendJSStrEscaped, in, Kind::kPlain), referenceJSStr(in)) << in;
    EXPECT_EQ(apply(&AppendURLNormalized, in, Kind::kPlain), referenceURL(in, true)) << in;
    EXPECT_EQ(apply(&AppendURLQueryEscaped, in, Kind::kPlain), referenceURL(in, false)) << in;
  }
}

// What the executor does with a chain of several functions.
std::string runChain(std::span<const EscapeFn> chain, const Value& v) {
  std::string text;
  // The chain must not be empty. Only this first function sees the original Value and with it the
  // Kind.
  chain[0](v, text);
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // Needs a fresh string on each turn: the functions append, so reusing the buffer would leave
    // the earlier stage's text in front of the new one.
    std::string next;
    // Passes the intermediate result on as plain text, so a kind that exempted the value from the
    // first step has no effect on later ones. A combined function has to reproduce this.
    chain[i](Value::Text(text), next);
    text = std::move(next);
  }
  return text;
}

// Requires the combined function for a chain to give the same bytes as running its members in
// turn. It also fixes the other answers of ChainInOnePass: null for a pair it does not combine,
// and the function itself for a chain of one.
TEST(Escapers, ChainsInOnePassAgreeWithTheChain) {
  const EscapeFn normAttr[] = {kURLNormalizer, kAttrEscaper};
  const EscapeFn filterNormAttr[] = {kURLFilter, kURLNormalizer, kAttrEscaper};
  const EscapeFn other[] = {kHTMLEscaper, kAttrEscaper};
  // An assertion that ends the test, because the loops below call the returned pointers and a null
  // one would crash.
  ASSERT_NE(ChainInOnePass(normAttr), nullptr);
  ASSERT_NE(ChainInOnePass(filterNormAttr), nullptr);
  EXPECT_EQ(ChainInOnePass(other), nullptr);
  const EscapeFn one[] = {kHTMLEscaper};
  EXPECT_EQ(ChainInOnePass(one), kHTMLEscaper);

  std::mt19937 rng(11);
  // Scheme names come in mixed case and a lone colon is among the pieces, so that joined pieces
  // form both accepted and rejected schemes. In "a" followed by ":" the colon comes before any
  // slash, which makes the filter replace the whole value.
  const std::string pieces[] = {"a", "/x-y", "&", "+", "%", "%4a", "%zz", "\"", "'", "<", ">", " ", "#", "?q=1",
                                "javascript:", "http:", "HTTPS:", "mailto:", ":", std::string(1, '\0'), "\xC5\xBE", "\xff"};
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) in += pieces[rng() % std::size(pieces)];
    // These kinds take different routes through the filter: kURL passes it unchanged, while kPlain
    // and kHTML are both checked as text.
    for (const Kind k : {Kind::kPlain, Kind::kURL, Kind::kHTML}) {
      const Value v = Value::Trusted(k, in);
      EXPECT_EQ(apply(ChainInOnePass(normAttr), v), runChain(normAttr, v)) << in;
      EXPECT_EQ(apply(ChainInOnePass(filterNormAttr), v), runChain(filterNormAttr, v)) << in;
    }
  }
  // Values that are not strings, including the empty one, must also give the same result on both
  // routes.
  for (const Value& v : {Value::Int(-42), Value(), Value::Bool(true)}) {
    EXPECT_EQ(apply(ChainInOnePass(filterNormAttr), v), runChain(filterNormAttr, v));
  }
}

std::string js(const Value& v) {
  std::string out;
  AppendJSValueEscaped(v, out);
  return out;
}

// Checks how values are written into script code. Numbers, booleans and null results get a space
// on both sides so that they cannot join a neighbouring token: -3 right after a minus sign would
// otherwise read as a decrement. Strings, times and the empty list carry their own delimiters and
// get none.
TEST(Escapers, JSValuesAsJSON) {
  using namespace std::chrono;
  // One unsupported element spoils the whole list: the expected text is a comment and null, with
  // no trace of the leading 1.
  const Value list[] = {Value::Int(1), Value::Float(std::nan(""))};
  // The half second is printed as .5 without trailing zeros, and a zero offset as Z.
  const Value half = Value::TimeOf(web::Time{sys_days{2024y / 3 / 7} + 9h + 5min + 500ms, 0s});
  // The first member is the UTC instant and the second the offset: 12:00 less 5:30 prints as 06:30
  // with -05:30. The parentheses matter, since -5h + 30min would be an offset of four and a half
  // hours.
  const Value west = Value::TimeOf(web::Time{sys_days{2024y / 3 / 7} + 12h, -(5h + 30min)});
  struct Case {
    const char* name;
    Value v;
    std::string want;
  };
  const Case cases[] = {
      {"negative int padded", Value::Int(-3), " -3 "},
      {"false", Value::Bool(false), " false "},
      {"string controls", Value::Text("\b\f\x01'/\x7F"), "\"\\b\\f\\u0001'/\x7F\""},
      {"invalid UTF-8", Value::Text("a\xFF\xC3"), "\"a\\ufffd\\ufffd\""},
      {"U+2029 and non-ASCII", Value::Text("\xE2\x80\xA9\xC5\xBE"), "\"\\u2029\xC5\xBE\""},
      {"plain decimal up to 1e21", Value::Float(123456789.5), " 123456789.5 "},
      {"small plain", Value::Float(0.000001), " 0.000001 "},
      {"below 1e-6", Value::Float(1e-7), " 1e-7 "},
      {"large exponent", Value::Float(1.5e300), " 1.5e+300 "},
      {"negative exponent form", Value::Float(-2.5e-7), " -2.5e-7 "},
      {"infinity", Value::Float(INFINITY), " /* json: unsupported value: +Inf */null "},
      {"NaN inside a list", Value::List(list), " /* json: unsupported value: NaN */null "},
      {"time with fraction, UTC", half, "\"2024-03-07T09:05:00.5Z\""},
      {"time west of UTC", west, "\"2024-03-07T06:30:00-05:30\""},
      {"trusted JSStr quoted", Value::Trusted(Kind::kJSStr, "a\\nb"), "\"a\\nb\""},
      {"trusted CSS is a string", Value::Trusted(Kind::kCSS, "a<"), "\"a\\u003c\""},
      {"empty list", Value::OwnedList({}), "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(js(c.v), c.want) << c.name;
}

// Calls the chain functions directly with values that are not plain strings, to show which text
// each one starts from. An empty Value counts as empty text, and the result then depends on the
// function.
TEST(Escapers, ChainFunctionsTakeTheTextOfTheirValue) {
  std::string out;
  // The output is not cleared after this call because the next line requires it to be empty still.
  kHTMLEscaper(Value(), out);
  EXPECT_EQ(out, "");
  // An unquoted attribute must not end up without a value, so empty text is replaced by the filler
  // word.
  kNoSpaceEscaper(Value(), out);
  EXPECT_EQ(out, "ZgotmplZ");
  out.clear();
  // An empty pattern would turn the surrounding slashes into the start of a line comment, so an
  // empty group is written instead.
  kJSRegexpEscaper(Value(), out);
  EXPECT_EQ(out, "(?:)");
  out.clear();
  const Value list[] = {Value::Text("a"), Value::Text("<b>")};
  // The list is turned into text first, [a <b>], and then escaped as a whole; its brackets and
  // spaces are part of that text.
  kHTMLEscaper(Value::List(list), out);
  EXPECT_EQ(out, "[a &lt;b&gt;]");
  out.clear();
  kCommentEscaper(Value::Text("x"), out);
  EXPECT_EQ(out, "");
}

// Tags and comments go, and so do the bodies of script and style, while the text inside textarea
// and title stays. Character references are left undecoded. A < that does not start a tag, as in
// <3 or before a space, is ordinary text.
TEST(Escapers, StripTags) {
  EXPECT_EQ(StripTags("<b>&iexcl;Hi!</b> <script>x()</script><!-- c --><textarea>t</textarea> I <3 U"),
            "&iexcl;Hi! t I <3 U");
  EXPECT_EQ(StripTags("a < b & c"), "a < b & c");
  // The > inside the quoted title does not end the tag, so the 2 after it is dropped along with
  // the rest of the value.
  EXPECT_EQ(StripTags("<a title=\"1>2\">x</a><style>p{}</style>y"), "xy");
  EXPECT_EQ(StripTags("<title>a<b</title>"), "a<b");
  // When the text ends inside a tag, everything from its < onwards is dropped.
  EXPECT_EQ(StripTags("x<a title=\"unterminated"), "x");
}

// Numeric references work with a missing semicolon. Zero, surrogates, values above 0x10FFFF and
// numbers too large for 32 bits give U+FFFD, and 128 to 159 follow the Windows-1252 mapping of the
// HTML standard, so 128 is the euro sign. Some names also match as a prefix without a semicolon,
// but the longest match wins: &notit; is the not sign plus "it;", while &notin; is one symbol.
// Text that forms no reference is left alone.
TEST(Escapers, CharacterReferences) {
  const std::pair<std::string, std::string> cases[] = {
      {"&quot;&#39;&amp;&lt;", "\"'&<"},
      {"&#x41;&#X42;&#67;&#68", "ABCD"},
      {"&#0;&#xD800;&#x110000;&#99999999999;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&#128;&#x9F;", "\xE2\x82\xAC\xC5\xB8"},
      {"&ampx &notit; &notin;", "&x \xC2\xACit; \xE2\x88\x89"},
      {"&bogus; & &# &#x;", "&bogus; & &# &#x;"},
      {"&NotNestedGreaterGreater;", "\xE2\xAA\xA2\xCC\xB8"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UnescapeHTML(in), want) << in;
}

// A hex escape takes up to six digits and swallows one white space after it, with CR LF counting
// as one, which is why the B after \41 stays a letter. A digit that would push the value past
// 0x10FFFF is not taken: \110000 gives U+11000 followed by a 0. A backslash before a character
// that is not a hex digit gives that character, and one at the end disappears.
TEST(Escapers, CSSDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"\\A B", "\nB"},
      {"\\72 ed", "red"},
      {"\\000072\\\"", "r\""},
      {"\\110000", "\xF0\x91\x80\x80" "0"},
      {"\\41\r\nB", "AB"},
      {"a\\", "a"},
      {"\\\xC5\xBE", "\xC5\xBE"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DecodeCSS(in), want) << in;
}

// Judges from the last token whether a following slash divides or opens a regular expression. A
// run of plus or minus signs is decided by parity: i++ is a complete postfix operator, while the
// third sign in x --- is still waiting for an operand. A final dot belongs to a number in 42. but
// not in a. and a word counts as a keyword only when it matches whole, so returns and $in are
// identifiers.
TEST(Transitions, DivisionOrRegexp) {
  const std::pair<const char*, JsCtx> cases[] = {
      {"a +", JsCtx::kRegexp},    {"i++", JsCtx::kDivOp},       {"i--", JsCtx::kDivOp},     {"x ---", JsCtx::kRegexp},
      {"42.", JsCtx::kDivOp},     {"a.", JsCtx::kRegexp},       {"x =", JsCtx::kRegexp},    {"f(", JsCtx::kRegexp},
      {"}", JsCtx::kRegexp},      {"a)", JsCtx::kDivOp},        {"a]", JsCtx::kDivOp},      {"return", JsCtx::kRegexp},
      {"x.typeof", JsCtx::kRegexp}, {"returns", JsCtx::kDivOp}, {"$in", JsCtx::kDivOp},     {"42", JsCtx::kDivOp},
      {"x \xE2\x80\xA8\xC2\xA0\xEF\xBB\xBF", JsCtx::kDivOp},  {"=\xE3\x80\x80", JsCtx::kRegexp},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(NextJSCtx(s, JsCtx::kUnknown), want) << s;
  // Text of white space alone holds no token, so the context passed in comes back unchanged.
  EXPECT_EQ(NextJSCtx(" \t\v\xE2\x80\x8A", JsCtx::kUnknown), JsCtx::kUnknown);
}

// Classification looks at the name after removing a data- or namespace prefix, so data-onclick is
// script and svg:style is style. Names that merely contain a hint such as src or url count as
// URLs, apart from known exceptions such as srclang.
TEST(Transitions, AttributeClasses) {
  const std::pair<const char*, Attr> cases[] = {
      {"href", Attr::kURL},       {"data-url", Attr::kURL},   {"imgsrc", Attr::kURL},    {"srclang", Attr::kNone},
      {"onfoo", Attr::kScript},   {"data-onclick", Attr::kScript}, {"xmlns:svg", Attr::kURL}, {"xlink:href", Attr::kURL},
      {"style", Attr::kStyle},    {"srcset", Attr::kSrcset},  {"title", Attr::kNone},    {"data-x", Attr::kNone},
      {"svg:style", Attr::kStyle}, {"content", Attr::kNone},  {"type", Attr::kNone},     {"srcdoc", Attr::kSrcdoc},
      {"to", Attr::kNone},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ClassifyAttr(Element::kNone, name), want) << name;
  // These names mean something special only on animation elements; the table above expects "to" to
  // be kNone elsewhere.
  for (const char* name : {"to", "from", "by", "values"}) {
    EXPECT_EQ(ClassifyAttr(Element::kAnimation, name), Attr::kAnimValue) << name;
  }
  EXPECT_EQ(ClassifyAttr(Element::kAnimation, "href"), Attr::kURL);
  EXPECT_EQ(ClassifyAttr(Element::kScript, "type"), Attr::kScriptType);
  EXPECT_EQ(ClassifyAttr(Element::kMeta, "content"), Attr::kMetaContent);
  // Surrounding space, letter case and parameters after the semicolon are ignored. An empty type
  // counts as JavaScript, as it does in browsers.
  EXPECT_TRUE(IsJSMediaType(" Text/JavaScript ; charset=utf-8"));
  EXPECT_TRUE(IsJSMediaType(""));
  EXPECT_TRUE(IsJSMediaType("module"));
  EXPECT_FALSE(IsJSMediaType("text/template"));
}

// The context after static text, from the initial context.
std::string after(std::string_view text) { return ToString(EscapeText(Context{}, text).context); }

// Compares the printed context as a whole, so a field left over from an earlier state shows up
// too: after </script> the js, attr and element fields must be back at their initial values.
TEST(Transitions, ContextAfterText) {
  // The braces list counts open braces within each template substitution: in `a${ {}} the inner
  // pair takes the count from 0 to 1 and back, and the next } closes the substitution and returns
  // to the literal. An unfinished scheme is remembered, since "java" could still be completed by
  // what follows, whereas "h" is already ruled out. For srcdoc the value is decoded first and
  // tracked as a document of its own, printed under doc.
  const std::pair<const char*, const char*> cases[] = {
      {"<a href=\"", "{URL delim=\" url=none js=regexp attr=URL element=none}"},
      {"<a href=' /x", "{URL delim=' url=pre-query js=regexp attr=URL element=none}"},
      {"<a href=\"  ", "{URL delim=\" url=none js=regexp attr=URL element=none}"},
      {"<a href=\"/x?", "{URL delim=\" url=query-or-fragment js=regexp attr=URL element=none}"},
      {"<a x", "{AttrName delim=none url=none js=regexp attr=none element=none}"},
      {"<a x ", "{AfterName delim=none url=none js=regexp attr=none element=none}"},
      {"<a x =", "{BeforeValue delim=none url=none js=regexp attr=none element=none}"},
      {"<a b=\"x\"", "{Tag delim=none url=none js=regexp attr=none element=none}"},
      {"<br/>", "{Text delim=none url=none js=regexp attr=none element=none}"},
      {"<svg:rect x=", "{BeforeValue delim=none url=none js=regexp attr=none element=none}"},
      {"<!-- <a", "{HTMLComment delim=none url=none js=regexp attr=none element=none}"},
      {"</script x=\"", "{Attr delim=\" url=none js=regexp attr=none element=none}"},
      {"<textarea>", "{RCDATA delim=none url=none js=regexp attr=none element=textarea}"},
      {"<title></TITLE >", "{Text delim=none url=none js=regexp attr=none element=none}"},
      {"<title></titles>", "{RCDATA delim=none url=none js=regexp attr=none element=title}"},
      {"<script type=\"text/plain\">", "{Text delim=none url=none js=regexp attr=none element=none}"},
      {"<script type=\"module\">", "{JS delim=none url=none js=regexp attr=none element=script}"},
      {"<script>a = 1", "{JS delim=none url=none js=division attr=none element=script}"},
      {"<script>a = 1 /", "{JS delim=none url=none js=regexp attr=none element=script}"},
      {"<script>x = /", "{JSRegexp delim=none url=none js=regexp attr=none element=script}"},
      {"<script>x = /a[/]/.", "{JS delim=none url=none js=regexp attr=none element=script}"},
      {"<script>x = /</script", "{JSRegexp delim=none url=none js=regexp attr=none element=script}"},
      {"<script>\"</script>", "{JSDqStr delim=none url=none js=regexp attr=none element=script}"},
      {"<script>// </script>", "{JSLineCmt delim=none url=none js=regexp attr=none element=script}"},
      {"<script>x</script>", "{Text delim=none url=none js=regexp attr=none element=none}"},
      {"<script>#!x\n", "{JS delim=none url=none js=regexp attr=none element=script}"},
      {"<script><!-- x\xE2\x80\xA8", "{JS delim=none url=none js=regexp attr=none element=script}"},
      {"<script>`a${", "{JS delim=none url=none js=regexp braces=[0] attr=none element=script}"},
      {"<script>`a${ {", "{JS delim=none url=none js=regexp braces=[1] attr=none element=script}"},
      {"<script>`a${ {}}", "{JSTmplLit delim=none url=none js=regexp attr=none element=script}"},
      {"<a onclick='x(", "{JS delim=' url=none js=regexp attr=script element=none}"},
      {"<a onclick=\"f(&#39;", "{JSSqStr delim=\" url=none js=regexp attr=script element=none}"},
      {"<style>p{background:url( ", "{CSSURL delim=none url=none js=regexp attr=none element=style}"},
      {"<style>p{background:URL ( '", "{CSSSqURL delim=none url=none js=regexp attr=none element=style}"},
      {"<style>p{a:myurl(", "{CSS delim=none url=none js=regexp attr=none element=style}"},
      {"<style>p{content:\"a\\?", "{CSSDqStr delim=none url=query-or-fragment js=regexp attr=none element=style}"},
      {"<style>p{content:\"a?\"", "{CSS delim=none url=none js=regexp attr=none element=style}"},
      {"<style>// x\n", "{CSS delim=none url=none js=regexp attr=none element=style}"},
      {"<p style=\"a:", "{CSS delim=\" url=none js=regexp attr=style element=none}"},
      {"<meta content=\"0;url =", "{MetaContentURL delim=\" url=none js=regexp attr=meta-content element=meta}"},
      {"<meta content=\"0;url=x;", "{MetaContent delim=\" url=none js=regexp attr=meta-content element=meta}"},
      {"<meta content=x>", "{Text delim=none url=none js=regexp attr=none element=none}"},
      {"<img srcset=\"a, b#", "{Srcset delim=\" url=query-or-fragment js=regexp attr=srcset element=none}"},
      {"<a href=\"java", "{URL delim=\" url=none js=regexp attr=URL element=none scheme=java}"},
      {"<a href=\" h", "{URL delim=\" url=none js=regexp attr=URL element=none scheme=other}"},
      {"<a href=\"\x01 JavaScript:x", "{URL delim=\" url=script-scheme js=regexp attr=URL element=none}"},
      {"<a href=\"javascript:x?", "{URL delim=\" url=script-scheme js=regexp attr=URL element=none}"},
      {"<a href=\"http://x", "{URL delim=\" url=pre-query js=regexp attr=URL element=none}"},
      {"<iframe srcdoc=\"", "{Srcdoc delim=\" url=none js=regexp attr=srcdoc element=none doc={Text delim=none url=none "
                             "js=regexp attr=none element=none}}"},
      {"<iframe srcdoc='&lt;a title=\"", "{Srcdoc delim=' url=none js=regexp attr=srcdoc element=none doc={Attr delim=\" "
                                           "url=none js=regexp attr=none element=none}}"},
      {"<iframe srcdoc='<b>' x", "{AttrName delim=none url=none js=regexp attr=none element=none}"},
      {"<svg><animateMotion values=\"1;", "{AnimValue delim=\" url=none js=regexp attr=animation-value element=animation}"},
      {"<svg><set to=\"a;data:", "{AnimValue delim=\" url=script-scheme js=regexp attr=animation-value "
                                  "element=animation}"},
      {"<svg><set to=x></set>", "{Text delim=none url=none js=regexp attr=none element=none}"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(after(text), want) << text;
}

// Covers text that cannot be followed or continued. A backslash at the end is an error because the
// first character written by the next action would become part of the escape.
TEST(Transitions, EscapeErrorsInText) {
  const std::pair<const char*, const char*> cases[] = {
      {"<a na\"me=x>", "\"\\\"\" is not allowed in an attribute name: \" na\\\"me=x>\""},
      {"<a =\"x\">", "expected white space, an attribute name or the end of the tag, found \"=\\\"x\\\">\""},
      {"<a title=x'y>", "\"'\" is not allowed in an unquoted attribute value: \"x'y\""},
      {"<script>\"\\", "action follows a backslash in a JavaScript string: \"\\\\\""},
      {"<script>`\\", "action follows a backslash in a JavaScript string"},
      {"<script>/[", "action inside a character class of a JavaScript regular expression: \"[\""},
      {"<style>'\\", "action follows a backslash in a CSS string"},
  };
  for (const auto& [text, want] : cases) {
    const TextResult r = EscapeText(Context{}, text);
    EXPECT_EQ(r.context.state, State::kError) << text;
    // Searches for the expected words instead of comparing the whole message, so a row may leave
    // out the quoted source text at its end.
    EXPECT_NE(r.context.err.find(want), std::string::npos) << text << ": " << r.context.err;
  }
  // Built by hand because the initial context never has an unknown slash meaning. With kUnknown,
  // "/-x" could be read either way, so EscapeText must report an error instead of choosing.
  Context unknown;
  unknown.state = State::kJS;
  unknown.jsCtx = JsCtx::kUnknown;
  unknown.element = Element::kScript;
  EXPECT_EQ(EscapeText(unknown, "/-x").context.err, "'/' could start a division or a regular expression: \"/-x\"");
}

// A block comment in script becomes a space, or a newline if it contains a line terminator,
// because a line break can end a JavaScript statement. Line comments, including the <!--, --> and
// #! forms, lose their text but keep the newline. Inside string and regular expression literals,
// the < of <!--, <script and </script is written as \x3C, which keeps the literal's value but
// hides the sequence from the HTML parser. Comments inside attribute values stay as they are.
TEST(Transitions, TextRewriting) {
  const std::pair<const char*, const char*> cases[] = {
      {"a<!-- x -->b<!--", "ab"},
      {"a < b <3 <!doctype html> <", "a &lt; b &lt;3 <!doctype html> &lt;"},
      {"<textarea>a<b</textarea>", "<textarea>a&lt;b</textarea>"},
      {"<script>a/* x */b/* \xE2\x80\xA8 */c</script>", "<script>a b\nc</script>"},
      {"<script>a // x\nb <!-- y\nc --> z\nd #!e\n</script>", "<script>a \nb \nc \nd \n</script>"},
      {"<script>\"<!-- <SCRIPT </script\"</script>", "<script>\"\\x3C!-- \\x3CSCRIPT \\x3C/script\"</script>"},
      {"<script>/</script/</script>", "<script>/\\x3C/script/</script>"},
      {"<style>a /* x */ b // c\nd</style>", "<style>a   b \nd</style>"},
      {"<a onclick=\"/* kept */\" title='<!-- kept -->'>", "<a onclick=\"/* kept */\" title='<!-- kept -->'>"},
      {"<script>/* open", "<script> "},
  };
  for (const auto& [text, want] : cases) {
    const TextResult r = EscapeText(Context{}, text);
    // When nothing was rewritten the flag is false and the input itself is the result, so r.text
    // is read only when changed is set.
    EXPECT_EQ(r.changed ? r.text : std::string(text), want) << text;
  }
}

}  // namespace
}  // namespace web::htmltemplate::internal
