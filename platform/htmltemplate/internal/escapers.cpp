#include "platform/htmltemplate/internal/escapers.hpp"

#include "platform/htmltemplate/internal/context.hpp"
#include "platform/htmltemplate/internal/timefmt.hpp"
#include "platform/htmltemplate/internal/transition.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace web::htmltemplate {
namespace {

// What an escaper does with each byte: rep[c] holds the len[c] bytes that replace it (a kept
// byte is its own one-byte replacement), padded to 8 bytes so that every replacement is one
// fixed-size copy. A byte of length 0 is replaced or kept depending on the bytes after it
// (`lookahead` says how).
enum class Lookahead : std::uint8_t {
  kNone,
  kLineSep,     // 0xE2: the line separators U+2028 and U+2029 become JavaScript escapes
  kPercentHex,  // '%': kept before two hex digits, otherwise %25
};

struct Table {
  std::array<std::array<char, 8>, 256> rep{};
  std::array<std::uint8_t, 256> len{};
  std::array<bool, 256> replaced{};
  Lookahead lookahead = Lookahead::kNone;
  std::size_t maxLen = 1;  // output bytes per input byte at most
  // For the vector scan: the replaced bytes are those below `below`, those from `from` up and
  // the `specials`; with more specials than fit, the scan is byte by byte.
  unsigned below = 0;
  unsigned from = 256;
  std::array<unsigned char, 32> specials{};
  int numSpecials = 0;
  bool vector = true;

  constexpr Table() {
    for (unsigned c = 0; c < 256; ++c) {
      rep[c][0] = static_cast<char>(c);
      len[c] = 1;
    }
  }

  constexpr void Set(unsigned char c, std::string_view to) {
    if (to.size() > 8) throw "replacement longer than 8 bytes";  // fails the constant evaluation
    rep[c] = {};
    for (std::size_t b = 0; b < to.size(); ++b) rep[c][b] = to[b];
    len[c] = static_cast<std::uint8_t>(to.size());
    replaced[c] = true;
  }
  constexpr void SetLookahead(unsigned char c, Lookahead how) {
    len[c] = 0;
    replaced[c] = true;
    lookahead = how;
  }

  constexpr void Finish() {
    for (unsigned c = 0; c < 256; ++c) maxLen = std::max<std::size_t>(maxLen, len[c]);
    // Lookahead replacements write at most twice the bytes they stand for.
    if (lookahead != Lookahead::kNone) maxLen = std::max<std::size_t>(maxLen, 3);
    while (below < 256 && replaced[below]) ++below;
    if (below < 2) below = 0;  // one compare per byte either way
    while (from > below && replaced[from - 1]) --from;
    if (from > 254) from = 256;
    for (unsigned c = below; c < from; ++c) {
      if (!replaced[c]) continue;
      if (numSpecials == static_cast<int>(specials.size())) {
        vector = false;
        break;
      }
      specials[static_cast<std::size_t>(numSpecials++)] = static_cast<unsigned char>(c);
    }
  }

  // The replacement for byte c, or empty when it is kept or depends on what follows.
  constexpr std::string_view For(unsigned char c) const {
    return replaced[c] ? std::string_view(rep[c].data(), len[c]) : std::string_view();
  }
};

struct Repl {
  unsigned char c;
  std::string_view to;
};

template <std::size_t N>
constexpr Table makeTable(const Repl (&repls)[N]) {
  Table t;
  for (const Repl& r : repls) t.Set(r.c, r.to);
  t.Finish();
  return t;
}

// A table that also replaces every byte below 0x20 as JavaScript strings want them, and the
// line separators U+2028 and U+2029.
template <std::size_t N>
constexpr Table makeJSTable(const Repl (&repls)[N]) {
  constexpr std::string_view kLow[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\u0008", "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  Table t;
  for (int i = 0; i < 32; ++i) t.Set(static_cast<unsigned char>(i), kLow[i]);
  for (const Repl& r : repls) t.Set(r.c, r.to);
  t.SetLookahead(0xE2, Lookahead::kLineSep);
  t.Finish();
  return t;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// URLs: everything but unreserved characters becomes %xx (lower-case hex); when normalising,
// reserved characters stay too and so does a % that starts a valid %xx.
constexpr Table makeURLTable(bool norm) {
  Table t;
  for (unsigned c = 0; c < 256; ++c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') continue;
    if (norm && std::string_view("!#$&*+,/:;=?@[]").find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (norm && c == '%') {
      t.SetLookahead('%', Lookahead::kPercentHex);
      continue;
    }
    const char code[3] = {'%', kHexDigits[c >> 4], kHexDigits[c & 15]};
    t.Set(static_cast<unsigned char>(c), std::string_view(code, 3));
  }
  t.Finish();
  return t;
}

// Normalising a URL and then escaping it for a quoted attribute value, in one pass: of what
// normalising keeps, only & and + change in an attribute.
constexpr Table makeURLNormAttrTable() {
  Table t = makeURLTable(true);
  t.numSpecials = 0;
  t.below = 0;
  t.from = 256;
  t.vector = true;
  t.Set('&', "&amp;");
  t.Set('+', "&#43;");
  t.Finish();
  return t;
}

constexpr Repl kHTMLRepls[] = {{0, "\xEF\xBF\xBD"}, {'"', "&#34;"}, {'&', "&amp;"}, {'\'', "&#39;"},
                               {'+', "&#43;"},      {'<', "&lt;"},  {'>', "&gt;"}};
constexpr Repl kHTMLNormRepls[] = {{0, "\xEF\xBF\xBD"}, {'"', "&#34;"}, {'\'', "&#39;"},
                                   {'+', "&#43;"},      {'<', "&lt;"},  {'>', "&gt;"}};
constexpr Repl kNoSpaceRepls[] = {
    {0, "&#xfffd;"}, {'\t', "&#9;"}, {'\n', "&#10;"}, {'\v', "&#11;"}, {'\f', "&#12;"}, {'\r', "&#13;"},
    {' ', "&#32;"},  {'"', "&#34;"}, {'&', "&amp;"},  {'\'', "&#39;"}, {'+', "&#43;"},  {'<', "&lt;"},
    {'=', "&#61;"},  {'>', "&gt;"},  {'`', "&#96;"}};
constexpr Repl kNoSpaceNormRepls[] = {
    {0, "&#xfffd;"}, {'\t', "&#9;"}, {'\n', "&#10;"}, {'\v', "&#11;"}, {'\f', "&#12;"}, {'\r', "&#13;"},
    {' ', "&#32;"},  {'"', "&#34;"}, {'\'', "&#39;"}, {'+', "&#43;"},  {'<', "&lt;"},  {'=', "&#61;"},
    {'>', "&gt;"},   {'`', "&#96;"}};
constexpr Repl kJSStrRepls[] = {{'"', "\\u0022"}, {'&', "\\u0026"}, {'\'', "\\u0027"}, {'`', "\\u0060"},
                                {'+', "\\u002b"}, {'/', "\\/"},     {'<', "\\u003c"},  {'>', "\\u003e"},
                                {'\\', "\\\\"}};
constexpr Repl kJSStrNormRepls[] = {{'"', "\\u0022"}, {'&', "\\u0026"}, {'\'', "\\u0027"}, {'`', "\\u0060"},
                                    {'+', "\\u002b"}, {'/', "\\/"},     {'<', "\\u003c"},  {'>', "\\u003e"}};
constexpr Repl kJSTmplRepls[] = {{'"', "\\u0022"}, {'&', "\\u0026"}, {'\'', "\\u0027"}, {'`', "\\u0060"},
                                 {'+', "\\u002b"}, {'/', "\\/"},     {'<', "\\u003c"},  {'>', "\\u003e"},
                                 {'\\', "\\\\"},   {'$', "\\u0024"}, {'{', "\\u007b"},  {'}', "\\u007d"}};
constexpr Repl kJSRegexpRepls[] = {
    {'"', "\\u0022"}, {'$', "\\$"}, {'&', "\\u0026"}, {'\'', "\\u0027"}, {'(', "\\("},  {')', "\\)"},
    {'*', "\\*"},     {'+', "\\u002b"}, {'-', "\\-"}, {'.', "\\."},      {'/', "\\/"},  {'<', "\\u003c"},
    {'>', "\\u003e"}, {'?', "\\?"}, {'[', "\\["},     {'\\', "\\\\"},    {']', "\\]"},  {'^', "\\^"},
    {'{', "\\{"},     {'|', "\\|"}, {'}', "\\}"}};
constexpr Repl kCSSRepls[] = {{0, "\\0"},     {'\t', "\\9"},  {'\n', "\\a"},  {'\f', "\\c"},  {'\r', "\\d"},
                              {'"', "\\22"},  {'&', "\\26"},  {'\'', "\\27"}, {'(', "\\28"},  {')', "\\29"},
                              {'+', "\\2b"},  {'/', "\\2f"},  {':', "\\3a"},  {';', "\\3b"},  {'<', "\\3c"},
                              {'>', "\\3e"},  {'\\', "\\\\"}, {'{', "\\7b"},  {'}', "\\7d"}};
constexpr Repl kJSONRepls[] = {{'"', "\\\""},     {'\\', "\\\\"},    {'\b', "\\b"},     {'\f', "\\f"},
                               {'\n', "\\n"},     {'\r', "\\r"},     {'\t', "\\t"},     {'<', "\\u003c"},
                               {'>', "\\u003e"},  {'&', "\\u0026"}};

constexpr Table kHTMLTable = makeTable(kHTMLRepls);
constexpr Table kHTMLNormTable = makeTable(kHTMLNormRepls);
constexpr Table kNoSpaceTable = makeTable(kNoSpaceRepls);
constexpr Table kNoSpaceNormTable = makeTable(kNoSpaceNormRepls);
constexpr Table kJSStrTable = makeJSTable(kJSStrRepls);
constexpr Table kJSStrNormTable = makeJSTable(kJSStrNormRepls);
constexpr Table kJSTmplTable = makeJSTable(kJSTmplRepls);
constexpr Table kJSRegexpTable = makeJSTable(kJSRegexpRepls);
constexpr Table kCSSTable = makeTable(kCSSRepls);
constexpr Table kJSONTable = makeJSTable(kJSONRepls);
constexpr Table kURLNormTable = makeURLTable(true);
constexpr Table kURLQueryTable = makeURLTable(false);
constexpr Table kURLNormAttrTable = makeURLNormAttrTable();

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isCSSSpace(char c) { return isHTMLSpace(c); }

// Copies n < 16 bytes.
inline void copyShort(void* to, const unsigned char* p, std::size_t n) {
  auto* w = static_cast<unsigned char*>(to);
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    std::memcpy(w, &a, 8);
    std::memcpy(w + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    std::memcpy(w, &a, 4);
    std::memcpy(w + n - 4, &b, 4);
  } else if (n != 0) {
    w[0] = p[0];
    w[n / 2] = p[n / 2];
    w[n - 1] = p[n - 1];
  }
}

#if defined(__SSE2__)
// One bit per byte of v: set for the bytes T replaces.
template <const Table& T>
inline unsigned replacedMask(__m128i v) {
  __m128i m = _mm_setzero_si128();
  if constexpr (T.below != 0) {
    m = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(static_cast<char>(T.below - 1))), v);
  }
  if constexpr (T.from != 256) {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(static_cast<char>(T.from))), v));
  }
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    ((m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(T.specials[K]))))), ...);
  }(std::make_index_sequence<static_cast<std::size_t>(T.numSpecials)>());
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// Appends `s` with its bytes replaced by T, in one pass straight into room reserved for the
// worst case: runs of kept bytes are copied 16 at a time, every other byte as one 8-byte block
// (the slack at the end takes the overhang).
template <const Table& T>
void replace(std::string_view s, std::string& out) {
  const std::size_t old = out.size();
  const std::size_t n = s.size();
  if (n == 0) return;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  out.resize_and_overwrite(old + n * T.maxLen + 16, [&](char* buf, std::size_t) {
    char* w = buf + old;
    // Writes what stands for p[i] and returns the number of input bytes it covers.
    auto one = [&](std::size_t i) -> std::size_t {
      const unsigned char c = p[i];
      if constexpr (T.lookahead != Lookahead::kNone) {
        if (T.len[c] == 0) {
          if constexpr (T.lookahead == Lookahead::kLineSep) {
            if (i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
              std::memcpy(w, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
              w += 6;
              return 3;
            }
            *w++ = static_cast<char>(c);
            return 1;
          } else {
            if (i + 2 < n && isHex(static_cast<char>(p[i + 1])) && isHex(static_cast<char>(p[i + 2]))) {
              *w++ = '%';
            } else {
              std::memcpy(w, "%25", 3);
              w += 3;
            }
            return 1;
          }
        }
      }
      std::memcpy(w, T.rep[c].data(), 8);
      w += T.len[c];
      return 1;
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    if constexpr (T.vector) {
      if (n < 16) {
        // Scanned from a padded copy; the whole block is stored, the slack takes the rest.
        alignas(16) unsigned char pad[16] = {};
        copyShort(pad, p, n);
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(pad));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        const unsigned bits = replacedMask<T>(v) & ((1u << n) - 1);
        if (bits == 0) return old + n;
        const auto kept = static_cast<std::size_t>(__builtin_ctz(bits));
        w += kept;
        i = kept;
      } else {
        while (i + 16 <= n) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
          unsigned bits = replacedMask<T>(v);
          if (bits == 0) {
            w += 16;
            i += 16;
            continue;
          }
          if constexpr (T.lookahead == Lookahead::kNone) {
            if (i + 32 <= n) {
              // Every replaced byte of the block in turn, each followed by the next 16 bytes
              // of input: what follows up to the next replaced byte is then in place.
              std::size_t at = i;
              do {
                const std::size_t k = i + static_cast<std::size_t>(__builtin_ctz(bits));
                w += k - at;
                std::memcpy(w, T.rep[p[k]].data(), 8);
                w += T.len[p[k]];
                at = k + 1;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)));
                bits &= bits - 1;
              } while (bits != 0);
              w += i + 16 - at;
              i += 16;
              continue;
            }
          }
          const auto kept = static_cast<std::size_t>(__builtin_ctz(bits));
          w += kept;
          i += kept;
          i += one(i);
        }
        // The last bytes are scanned as part of the block that ends the text.
        while (i < n) {
          const std::size_t rest = n - i;
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
          const unsigned bits = replacedMask<T>(v) >> (16 - rest);
          if (bits == 0) {
            copyShort(w, p + i, rest);
            w += rest;
            i = n;
            break;
          }
          const auto kept = static_cast<std::size_t>(__builtin_ctz(bits));
          copyShort(w, p + i, kept);
          w += kept;
          i += kept;
          i += one(i);
        }
      }
    }
#endif
    while (i < n) i += one(i);
    return static_cast<std::size_t>(w - buf);
  });
}

// Decodes the UTF-8 sequence at s[i]: the code point and its length; an invalid byte gives
// U+FFFD with length 1.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | at(1), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2), 3};
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {(static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3), 4};
    }
  }
  return {0xFFFD, 1};
}

void noSpace(std::string_view s, const Table& t, std::string& out) {
  out.reserve(out.size() + s.size() + 8);
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (const std::string_view rep = t.For(c); !rep.empty()) {
        out.append(s.substr(written, i - written));
        out.append(rep);
        written = i + 1;
      }
      ++i;
      continue;
    }
    const auto [cp, n] = decodeRune(s, i);
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp >= 0xFFF0 && cp <= 0xFFFF)) {
      out.append(s.substr(written, i - written));
      char buf[16];
      const int len = std::snprintf(buf, sizeof buf, "&#x%x;", static_cast<unsigned>(cp));
      out.append(buf, static_cast<std::size_t>(len));
      written = i + n;
    }
    i += n;
  }
  out.append(s.substr(written));
}

void processURL(std::string_view s, bool norm, std::string& out) {
  if (norm) {
    replace<kURLNormTable>(s, out);
  } else {
    replace<kURLQueryTable>(s, out);
  }
}

// A text is a safe URL unless it has a scheme (a `:` with no `/` before it) other than http,
// https or mailto.
bool isSafeURL(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view scheme = s.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;
  auto eq = [&](std::string_view want) {
    if (scheme.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
      char c = scheme[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != want[i]) return false;
    }
    return true;
  };
  return eq("http") || eq("https") || eq("mailto");
}

void srcsetElement(std::string_view s, std::string& out) {
  std::size_t start = 0;
  while (start < s.size() && isHTMLSpace(s[start])) ++start;
  std::size_t end = start;
  while (end < s.size() && !isHTMLSpace(s[end])) ++end;
  const std::string_view url = s.substr(start, end - start);
  if (isSafeURL(url)) {
    bool descriptorOk = true;
    for (std::size_t i = end; i < s.size(); ++i) {
      if (!isHTMLSpace(s[i]) && !isAsciiAlnum(s[i])) {
        descriptorOk = false;
        break;
      }
    }
    if (descriptorOk) {
      out.append(s.substr(0, start));
      processURL(url, true, out);
      out.append(s.substr(end));
      return;
    }
  }
  out += '#';
  out += kFilterFailsafe;
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// JSON numbers: shortest round-trip digits, exponent form for magnitudes of at least 1e21 or
// below 1e-6.
void appendJSONFloat(std::string& out, double d) {
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const bool neg = mant.front() == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  const double a = std::fabs(d);
  if (neg) out += '-';
  if (a >= 1e21 || a < 1e-6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    appendInt(out, exp < 0 ? -exp : exp);
    return;
  }
  const int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

void appendJSONString(std::string_view s, std::string& out) {
  out += '"';
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (const std::string_view rep = kJSONTable.For(c); !rep.empty()) {
        out.append(s.substr(written, i - written));
        out.append(rep);
        written = i + 1;
      }
      ++i;
      continue;
    }
    const auto [cp, n] = decodeRune(s, i);
    std::string_view rep;
    if (cp == 0x2028) rep = "\\u2028";
    if (cp == 0x2029) rep = "\\u2029";
    if (cp == 0xFFFD && n == 1) rep = "\\ufffd";
    if (!rep.empty()) {
      out.append(s.substr(written, i - written));
      out.append(rep);
      written = i + n;
    }
    i += n;
  }
  out.append(s.substr(written));
  out += '"';
}

// The reference implementation's JSON form of a time (RFC 3339 with nanoseconds).
void appendJSONTime(const web::Time& t, std::string& out) {
  out += '"';
  AppendTimeFormat(t, {}, "2006-01-02T15:04:05.999999999Z07:00", out);
  out += '"';
}

bool isJSIdentPart(char c) { return isAsciiAlnum(c) || c == '$' || c == '_'; }

Kind kindOf(const Value& v) { return v.IsText() ? v.TextKind() : Kind::kPlain; }

}  // namespace

void AppendHTMLEscaped(std::string_view s, Kind k, std::string& out) {
  if (k == Kind::kHTML) {
    out.append(s);
    return;
  }
  replace<kHTMLTable>(s, out);
}

void AppendRCDATAEscaped(std::string_view s, Kind k, std::string& out) {
  if (k == Kind::kHTML) {
    replace<kHTMLNormTable>(s, out);
  } else {
    replace<kHTMLTable>(s, out);
  }
}

void AppendAttrEscaped(std::string_view s, Kind k, std::string& out) {
  if (k == Kind::kHTML) {
    replace<kHTMLNormTable>(StripTags(s), out);
    return;
  }
  replace<kHTMLTable>(s, out);
}

void AppendNoSpaceEscaped(std::string_view s, Kind k, std::string& out) {
  if (s.empty()) {
    // An empty unquoted value would make the next attribute this one's value.
    out.append(kFilterFailsafe);
    return;
  }
  if (k == Kind::kHTML) {
    noSpace(StripTags(s), kNoSpaceNormTable, out);
    return;
  }
  noSpace(s, kNoSpaceTable, out);
}

void AppendAttrNameFiltered(std::string_view s, Kind k, std::string& out) {
  if (k == Kind::kHTMLAttr) {
    out.append(s);
    return;
  }
  if (s.empty()) {
    out.append(kFilterFailsafe);
    return;
  }
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  if (AttributeType(lower) != AttrType::kPlain) {
    out.append(kFilterFailsafe);
    return;
  }
  for (char c : lower) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      out.append(kFilterFailsafe);
      return;
    }
  }
  out.append(lower);
}

void AppendAnimAttrNameFiltered(std::string_view s, Kind k, std::string& out) {
  const std::size_t start = out.size();
  AppendAttrNameFiltered(s, k, out);
  if (k == Kind::kHTMLAttr) return;
  const std::string_view name = std::string_view(out).substr(start);
  if (name == "to" || name == "from" || name == "by" || name == "values") {
    out.resize(start);
    out.append(kFilterFailsafe);
  }
}

void AppendURLFiltered(std::string_view s, Kind k, std::string& out) {
  if (k == Kind::kURL || isSafeURL(s)) {
    out.append(s);
    return;
  }
  out += '#';
  out.append(kFilterFailsafe);
}

void AppendAnimValueFiltered(std::string_view s, Kind k, std::string& out) {
  if (k != Kind::kURL) {
    // Every value counts, wherever the action stands: after `java` in the template, a value
    // `script:x` would complete a scheme.
    for (std::size_t from = 0;;) {
      const std::size_t semi = s.find(';', from);
      if (!isSafeURL(s.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from))) {
        out += '#';
        out.append(kFilterFailsafe);
        return;
      }
      if (semi == std::string_view::npos) break;
      from = semi + 1;
    }
  }
  out.append(s);
}

void AppendURLNormalized(std::string_view s, Kind /*k*/, std::string& out) { processURL(s, true, out); }

void AppendURLQueryEscaped(std::string_view s, Kind k, std::string& out) { processURL(s, k == Kind::kURL, out); }

void AppendSrcsetEscaped(std::string_view s, Kind k, std::string& out) {
  if (k == Kind::kSrcset) {
    out.append(s);
    return;
  }
  if (k == Kind::kURL) {
    // Normalising removes the white space that would separate a URL from a descriptor; commas
    // would still separate candidates.
    std::string norm;
    processURL(s, true, norm);
    for (char c : norm) {
      if (c == ',') {
        out += "%2c";
      } else {
        out += c;
      }
    }
    return;
  }
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') {
      srcsetElement(s.substr(written, i - written), out);
      out += ',';
      written = i + 1;
    }
  }
  srcsetElement(s.substr(written), out);
}

void AppendJSON(const Value& v, std::string& out, std::string& unsupported) {
  switch (v.ValueType()) {
    case Type::kAbsent:
      out += "null";
      return;
    case Type::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Type::kInt:
      appendInt(out, v.AsInt());
      return;
    case Type::kFloat: {
      const double d = v.AsFloat();
      if (!std::isfinite(d)) {
        if (unsupported.empty()) unsupported = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
        out += "null";
        return;
      }
      appendJSONFloat(out, d);
      return;
    }
    case Type::kText:
      appendJSONString(v.AsText(), out);
      return;
    case Type::kList:
      out += '[';
      for (std::size_t i = 0; i < v.ListSize(); ++i) {
        if (i != 0) out += ',';
        AppendJSON(v.ListAt(i), out, unsupported);
      }
      out += ']';
      return;
    case Type::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [key, val] : v.AsMap()) {
        if (!first) out += ',';
        first = false;
        appendJSONString(key, out);
        out += ':';
        AppendJSON(val, out, unsupported);
      }
      out += '}';
      return;
    }
    case Type::kRecord:
      out += '{';
      for (std::size_t i = 0; i < v.FieldCount(); ++i) {
        if (i != 0) out += ',';
        appendJSONString(v.FieldName(i), out);
        out += ':';
        AppendJSON(v.FieldAt(i), out, unsupported);
      }
      out += '}';
      return;
    case Type::kTime:
      appendJSONTime(v.AsTime(), out);
      return;
  }
}

void AppendJSValueEscaped(const Value& v, std::string& out) {
  const Kind k = kindOf(v);
  if (k == Kind::kJS) {
    out.append(v.AsText());
    return;
  }
  if (k == Kind::kJSStr) {
    out += '"';
    out.append(v.AsText());
    out += '"';
    return;
  }
  std::string json;
  std::string unsupported;
  if (std::string_view name = v.ValueType() == Type::kInt ? v.IntName() : std::string_view{}; !name.empty()) {
    appendJSONString(name, json);  // a month or weekday is written as its name
  } else {
    AppendJSON(v, json, unsupported);
  }
  if (!unsupported.empty()) {
    out += " /* json: unsupported value: ";
    out += unsupported;
    out += " */null ";
    return;
  }
  // Keep values from running into neighbouring identifiers or keywords: `x = {{.}}in y`.
  const bool pad = isJSIdentPart(json.front()) || isJSIdentPart(json.back());
  if (pad) out += ' ';
  out += json;
  if (pad) out += ' ';
}

void AppendJSStrEscaped(std::string_view s, Kind k, std::string& out) {
  if (k == Kind::kJSStr) {
    replace<kJSStrNormTable>(s, out);
  } else {
    replace<kJSStrTable>(s, out);
  }
}

void AppendJSTmplLitEscaped(std::string_view s, Kind /*k*/, std::string& out) { replace<kJSTmplTable>(s, out); }

void AppendJSRegexpEscaped(std::string_view s, Kind /*k*/, std::string& out) {
  if (s.empty()) {
    // `//` would start a line comment.
    out += "(?:)";
    return;
  }
  replace<kJSRegexpTable>(s, out);
}

void AppendCSSEscaped(std::string_view s, Kind /*k*/, std::string& out) {
  out.reserve(out.size() + s.size() + 8);
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string_view rep = kCSSTable.For(static_cast<unsigned char>(s[i]));
    if (rep.empty()) continue;
    out.append(s.substr(written, i - written));
    out.append(rep);
    written = i + 1;
    // A hex digit or white space after the escape would be read as part of it.
    if (rep != "\\\\" && (written == s.size() || isHex(s[written]) || isCSSSpace(s[written]))) out += ' ';
  }
  out.append(s.substr(written));
}

void AppendCSSValueFiltered(std::string_view s, Kind k, std::string& out) {
  if (k == Kind::kCSS) {
    out.append(s);
    return;
  }
  const std::string b = DecodeCSS(s);
  std::string id;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const char c = b[i];
    switch (c) {
      case 0: case '"': case '\'': case '(': case ')': case '/': case ';': case '@': case '[': case '\\':
      case ']': case '`': case '{': case '}': case '<': case '>':
        out.append(kFilterFailsafe);
        return;
      case '-':
        // `--` could form `<!--` or `-->`.
        if (i != 0 && b[i - 1] == '-') {
          out.append(kFilterFailsafe);
          return;
        }
        break;
      default:
        if (isAsciiAlnum(c) || c == '_') id += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
        break;
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out.append(kFilterFailsafe);
    return;
  }
  out.append(b);
}

std::string StripTags(std::string_view html) {
  std::string b;
  Context c;
  bool allText = true;
  std::size_t i = 0;
  while (i != html.size()) {
    if (c.delim == Delim::kNone) {
      // Inside special elements only the end tag matters: read their bodies as RCDATA.
      Context st = c;
      if (c.element != Element::kNone && !IsInTag(c.state)) st.state = State::kRCDATA;
      Step step = ContextAfterText(st, html.substr(i));
      Context d = std::move(step.context);
      if (d.state == State::kRCDATA && st.state != c.state) d.state = c.state;
      const std::size_t i1 = i + step.consumed;
      if (c.state == State::kText || c.state == State::kRCDATA) {
        std::size_t j = i1;
        if (d.state != c.state) {
          for (std::size_t k = i1; k > i; --k) {
            if (html[k - 1] == '<') {
              j = k - 1;
              break;
            }
          }
        }
        b.append(html.substr(i, j - i));
      } else {
        allText = false;
      }
      if (i1 == i && d.state == c.state) break;  // no progress; cannot happen
      c = std::move(d);
      i = i1;
      continue;
    }
    std::string_view ends = "\"";
    if (c.delim == Delim::kSingleQuote) ends = "'";
    if (c.delim == Delim::kUnquoted) ends = " \t\n\f\r>";
    std::size_t k = html.find_first_of(ends, i);
    if (k == std::string_view::npos) break;
    if (c.delim != Delim::kUnquoted) ++k;
    const Element e = c.element;
    c = Context{};
    c.state = State::kTag;
    c.element = e;
    i = k;
  }
  if (allText) return std::string(html);
  return b;
}

void HTMLEscaper(const Value& in, std::string& out) {
  std::string scratch;
  AppendHTMLEscaped(TextForm(in, scratch), kindOf(in), out);
}

void RCDATAEscaper(const Value& in, std::string& out) {
  std::string scratch;
  AppendRCDATAEscaped(TextForm(in, scratch), kindOf(in), out);
}

void AttrEscaper(const Value& in, std::string& out) {
  std::string scratch;
  AppendAttrEscaped(TextForm(in, scratch), kindOf(in), out);
}

void NoSpaceEscaper(const Value& in, std::string& out) {
  std::string scratch;
  AppendNoSpaceEscaped(TextForm(in, scratch), kindOf(in), out);
}

void AttrNameFilter(const Value& in, std::string& out) {
  std::string scratch;
  AppendAttrNameFiltered(TextForm(in, scratch), kindOf(in), out);
}

void AnimAttrNameFilter(const Value& in, std::string& out) {
  std::string scratch;
  AppendAnimAttrNameFiltered(TextForm(in, scratch), kindOf(in), out);
}

void CommentEscaper(const Value& /*in*/, std::string& /*out*/) {}

void URLFilter(const Value& in, std::string& out) {
  std::string scratch;
  AppendURLFiltered(TextForm(in, scratch), kindOf(in), out);
}

void AnimValueFilter(const Value& in, std::string& out) {
  std::string scratch;
  AppendAnimValueFiltered(TextForm(in, scratch), kindOf(in), out);
}

void URLNormalizer(const Value& in, std::string& out) {
  std::string scratch;
  AppendURLNormalized(TextForm(in, scratch), kindOf(in), out);
}

void URLQueryEscaper(const Value& in, std::string& out) {
  std::string scratch;
  AppendURLQueryEscaped(TextForm(in, scratch), kindOf(in), out);
}

void SrcsetEscaper(const Value& in, std::string& out) {
  std::string scratch;
  AppendSrcsetEscaped(TextForm(in, scratch), kindOf(in), out);
}

void JSValueEscaper(const Value& in, std::string& out) { AppendJSValueEscaped(in, out); }

void JSStrEscaper(const Value& in, std::string& out) {
  std::string scratch;
  AppendJSStrEscaped(TextForm(in, scratch), kindOf(in), out);
}

void JSTmplLitEscaper(const Value& in, std::string& out) {
  std::string scratch;
  AppendJSTmplLitEscaped(TextForm(in, scratch), kindOf(in), out);
}

void JSRegexpEscaper(const Value& in, std::string& out) {
  std::string scratch;
  AppendJSRegexpEscaped(TextForm(in, scratch), kindOf(in), out);
}

void CSSEscaper(const Value& in, std::string& out) {
  std::string scratch;
  AppendCSSEscaped(TextForm(in, scratch), kindOf(in), out);
}

void CSSValueFilter(const Value& in, std::string& out) {
  std::string scratch;
  AppendCSSValueFiltered(TextForm(in, scratch), kindOf(in), out);
}

namespace {

// URLNormalizer then AttrEscaper.
void urlNormAttrEscaper(const Value& in, std::string& out) {
  std::string scratch;
  replace<kURLNormAttrTable>(TextForm(in, scratch), out);
}

// URLFilter, URLNormalizer, AttrEscaper: the placeholder of the filter passes the other two
// unchanged.
void urlFilterNormAttrEscaper(const Value& in, std::string& out) {
  std::string scratch;
  const std::string_view s = TextForm(in, scratch);
  if (kindOf(in) == Kind::kURL || isSafeURL(s)) {
    replace<kURLNormAttrTable>(s, out);
    return;
  }
  out += '#';
  out.append(kFilterFailsafe);
}

}  // namespace

EscapeFn ChainInOnePass(std::span<const EscapeFn> chain) {
  if (chain.size() == 1) return chain[0];
  if (chain.size() == 2 && chain[0] == &URLNormalizer && chain[1] == &AttrEscaper) return &urlNormAttrEscaper;
  if (chain.size() == 3 && chain[0] == &URLFilter && chain[1] == &URLNormalizer && chain[2] == &AttrEscaper) {
    return &urlFilterNormAttrEscaper;
  }
  return nullptr;
}

}  // namespace web::htmltemplate
