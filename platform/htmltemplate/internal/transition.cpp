#include "platform/htmltemplate/internal/transition.hpp"

#include "platform/base/ascii.hpp"
#include "platform/htmltemplate/internal/entity.hpp"
#include "platform/htmltemplate/internal/quote.hpp"
#include "platform/htmltemplate/internal/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace web::htmltemplate::internal {
namespace {

constexpr std::string_view kHTMLSpace = " \t\n\f\r";
constexpr std::string_view kCSSSpace = "\t\n\f\r ";
constexpr std::size_t kMaxSrcdocDepth = 32;

bool isHTMLSpace(char c) { return kHTMLSpace.find(c) != std::string_view::npos; }
bool isCSSSpace(char c) { return kCSSSpace.find(c) != std::string_view::npos; }

std::size_t skipHTMLSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isHTMLSpace(s[i])) ++i;
  return i;
}

Element elementNamed(std::string_view lowerName) {
  if (lowerName == "script") return Element::kScript;
  if (lowerName == "style") return Element::kStyle;
  if (lowerName == "textarea") return Element::kTextarea;
  if (lowerName == "title") return Element::kTitle;
  if (lowerName == "meta") return Element::kMeta;
  if (lowerName == "set" || lowerName == "animate" || lowerName == "animatemotion" ||
      lowerName == "animatetransform" || lowerName == "animatecolor") {
    return Element::kAnimation;
  }
  return Element::kNone;
}

std::string_view specialElementName(Element e) {
  switch (e) {
    case Element::kScript: return "script";
    case Element::kStyle: return "style";
    case Element::kTextarea: return "textarea";
    case Element::kTitle: return "title";
    default: return {};
  }
}

// The offset of `</name` followed by `>`, white space or `/`, or npos.
std::size_t indexTagEnd(std::string_view s, std::string_view name) {
  for (std::size_t i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 1)) {
    const std::size_t after = i + 2 + name.size();
    if (after < s.size() && EqualsIgnoreCase(s.substr(i + 2, name.size()), name)) {
      const char c = s[after];
      if (c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '/') return i;
    }
  }
  return std::string_view::npos;
}

Context withState(Context c, State s) {
  c.state = s;
  return c;
}

// The context inside a tag of element `e` with all other fields reset.
Context tagContext(State s, Element e, Attr a = Attr::kNone) {
  Context c;
  c.state = s;
  c.element = e;
  c.attr = a;
  return c;
}

// Reads a tag name at s[i]: an ASCII letter, then letters and digits, where `-` or `:` may
// occur when followed by a letter or digit. Returns the end offset (i when there is none).
std::size_t eatTagName(std::string_view s, std::size_t i) {
  if (i >= s.size() || !IsAlpha(s[i])) return i;
  std::size_t j = i + 1;
  while (j < s.size()) {
    const char x = s[j];
    if (IsAlnum(x)) {
      ++j;
    } else if ((x == ':' || x == '-') && j + 1 < s.size() && IsAlnum(s[j + 1])) {
      j += 2;
    } else {
      break;
    }
  }
  return j;
}

// Reads an attribute name from s[i]; on a quote or `<` in it, sets `err`.
std::size_t eatAttrName(std::string_view s, std::size_t i, std::string& err) {
  for (std::size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ': case '\t': case '\n': case '\f': case '\r': case '=': case '>':
        return j;
      case '\'': case '"': case '<':
        err = Concat({QuoteForMessage(s.substr(j, 1)), " is not allowed in an attribute name: ", QuoteForMessage(s, 32)});
        return j;
      default:
        break;
    }
  }
  return s.size();
}

Step tText(const Context& c, std::string_view s) {
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find('<', k);
    if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
    if (s.substr(i, 4) == "<!--") return {withState(Context{}, State::kHTMLComment), i + 4};
    ++i;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      end = true;
      ++i;
    }
    const std::size_t j = eatTagName(s, i);
    if (j != i) {
      const Element e = end ? Element::kNone : elementNamed(ToLower(s.substr(i, j - i)));
      return {tagContext(State::kTag, e), j};
    }
    k = j;
  }
}

State elementBodyState(Element e) {
  switch (e) {
    case Element::kScript: return State::kJS;
    case Element::kStyle: return State::kCSS;
    case Element::kTextarea:
    case Element::kTitle: return State::kRCDATA;
    default: return State::kText;
  }
}

Step tTag(const Context& c, std::string_view s) {
  const std::size_t i = skipHTMLSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') {
    const Element e = (c.element == Element::kMeta || c.element == Element::kAnimation) ? Element::kNone : c.element;
    return {tagContext(elementBodyState(c.element), e), i + 1};
  }
  std::string err;
  const std::size_t j = eatAttrName(s, i, err);
  if (!err.empty()) return {ErrorContext(std::move(err)), s.size()};
  if (i == j) {
    return {ErrorContext(Concat({"expected white space, an attribute name or the end of the tag, found ",
                                 QuoteForMessage(s.substr(i), 32)})),
            s.size()};
  }
  const Attr attr = ClassifyAttr(c.element, ToLower(s.substr(i, j - i)));
  return {tagContext(j == s.size() ? State::kAttrName : State::kAfterName, c.element, attr), j};
}

Step tAttrName(const Context& c, std::string_view s) {
  std::string err;
  const std::size_t i = eatAttrName(s, 0, err);
  if (!err.empty()) return {ErrorContext(std::move(err)), s.size()};
  if (i != s.size()) return {withState(c, State::kAfterName), i};
  return {c, i};
}

Step tAfterName(const Context& c, std::string_view s) {
  const std::size_t i = skipHTMLSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] != '=') return {withState(c, State::kTag), i};  // an attribute without value
  return {withState(c, State::kBeforeValue), i + 1};
}

Step tBeforeValue(const Context& c, std::string_view s) {
  std::size_t i = skipHTMLSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Context d = c;
  d.delim = Delim::kUnquoted;
  if (s[i] == '"') {
    d.delim = Delim::kDoubleQuote;
    ++i;
  } else if (s[i] == '\'') {
    d.delim = Delim::kSingleQuote;
    ++i;
  }
  EnterAttrValue(d, c.attr);
  return {d, i};
}

Step tHTMLComment(const Context& c, std::string_view s) {
  const std::size_t i = s.find("-->");
  if (i == std::string_view::npos) return {c, s.size()};
  return {Context{}, i + 3};
}

Step tConsumeAll(const Context& c, std::string_view s) { return {c, s.size()}; }

// Whether the text after a value starts with `:` once scheme characters are skipped: the value
// then becomes (part of) the scheme, which no filter of the value checks (`{{.}}://host` with
// `javascript`). Sets `open` when the text is scheme characters only.
bool endsSchemeOfValue(std::string_view s, bool& open) {
  open = false;
  for (const char x : s) {
    if (x == ':') return true;
    if (!(IsAlnum(x) || x == '+' || x == '-' || x == '.' || x == '\t' || x == '\n' || x == '\r')) return false;
  }
  open = true;
  return false;
}

Context schemeOfValueError(std::string_view s) {
  return ErrorContext(Concat({"a ':' after a value written at the start of a URL makes the value the URL's scheme, "
                              "which no filter checks: ",
                              QuoteForMessage(s, 32)}));
}

Step tURL(const Context& c, std::string_view s) {
  Context d = c;
  if (d.urlPart == UrlPart::kScriptScheme) return {d, s.size()};
  if (c.state == State::kURL && d.urlPart == UrlPart::kValueAtStart) {
    bool open = false;
    if (endsSchemeOfValue(s, open)) return {schemeOfValueError(s), s.size()};
    if (open) return {d, s.size()};
    d.urlPart = UrlPart::kNone;  // the text ends any scheme: on as from the start
    d.scheme = kSchemeAtStart;
  }
  if (c.state == State::kURL && ReadsScheme(d) && d.scheme != 0) {
    // How a browser reads the start of a URL, on from what the template wrote before this
    // text, on every branch that may have led here.
    const SchemeRead read = ReadScheme(d.scheme, s);
    if (read.script) {
      d.urlPart = UrlPart::kScriptScheme;
      return {d, s.size()};
    }
    d.scheme = read.open;
    // `java{{.}}`: the value could still complete the scheme, so it is filtered as a URL start.
    if (d.urlPart == UrlPart::kNone && read.open != 0) return {d, s.size()};
  }
  if (s.find_first_of("#?") != std::string_view::npos) {
    d.urlPart = UrlPart::kQueryOrFrag;
  } else if (skipHTMLSpace(s, 0) != s.size() && d.urlPart == UrlPart::kNone) {
    d.urlPart = UrlPart::kPreQuery;
  }
  return {d, s.size()};
}

// The values of an animation are separated by `;`; urlPart says whether the current one has
// begun (pre-query) and whether the template wrote a script scheme into any of them.
Step tAnimValue(const Context& c, std::string_view s) {
  Context d = c;
  for (std::size_t from = 0; d.urlPart != UrlPart::kScriptScheme;) {
    const std::size_t semi = s.find(';', from);
    const std::string_view piece = s.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from);
    if (d.urlPart == UrlPart::kValueAtStart) {
      bool open = false;
      if (endsSchemeOfValue(piece, open)) return {schemeOfValueError(piece), s.size()};
      if (!open) d.urlPart = UrlPart::kPreQuery;
    } else if (ReadsScheme(d) && d.scheme != 0) {
      const SchemeRead read = ReadScheme(d.scheme, piece);
      if (read.script) {
        d.urlPart = UrlPart::kScriptScheme;
        break;
      }
      d.scheme = read.open;
      if (d.urlPart == UrlPart::kNone && read.open == 0) d.urlPart = UrlPart::kPreQuery;
    }
    if (semi == std::string_view::npos) break;
    d.urlPart = UrlPart::kNone;
    d.scheme = kSchemeAtStart;
    from = semi + 1;
  }
  return {d, s.size()};
}

// The value of srcdoc is read, decoded, as the markup of a document of its own. Static markup
// there that would need rewriting (a stray `<`, a comment, `</script` in a script literal)
// cannot be rewritten inside the attribute, so it is refused rather than left to differ from
// what a browser reads.
Step tSrcdoc(const Context& c, std::string_view s) {
  // A document inside another is read by a nested call; no page needs many.
  thread_local std::size_t depth = 0;
  if (depth == kMaxSrcdocDepth) {
    return {ErrorContext(Concat({"srcdoc documents nested more than ", std::to_string(kMaxSrcdocDepth), " deep"})),
            s.size()};
  }
  ++depth;
  TextResult r = EscapeText(c.doc.front(), s);
  --depth;
  if (r.context.state == State::kError) return {std::move(r.context), s.size()};
  if (r.changed) {
    return {ErrorContext(Concat({"the document in a srcdoc value would need its markup rewritten (a stray '<', a "
                                 "comment or '</script' in a script literal): ",
                                 QuoteForMessage(s, 32)})),
            s.size()};
  }
  Context d = c;
  d.doc.front() = std::move(r.context);
  return {d, s.size()};
}

Step tJS(const Context& c, std::string_view s) {
  Context d = c;
  const std::size_t i = s.find_first_of("\"'`/{}<-#");
  if (i == std::string_view::npos) {
    d.jsCtx = NextJSCtx(s, d.jsCtx);
    return {d, s.size()};
  }
  d.jsCtx = NextJSCtx(s.substr(0, i), d.jsCtx);
  switch (s[i]) {
    case '"':
      d.state = State::kJSDqStr;
      d.jsCtx = JsCtx::kRegexp;
      return {d, i + 1};
    case '\'':
      d.state = State::kJSSqStr;
      d.jsCtx = JsCtx::kRegexp;
      return {d, i + 1};
    case '`':
      d.state = State::kJSTmplLit;
      d.jsCtx = JsCtx::kRegexp;
      return {d, i + 1};
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') return {withState(d, State::kJSLineCmt), i + 2};
      if (i + 1 < s.size() && s[i + 1] == '*') return {withState(d, State::kJSBlockCmt), i + 2};
      switch (d.jsCtx) {
        case JsCtx::kRegexp:
          d.state = State::kJSRegexp;
          break;
        case JsCtx::kDivOp:
          d.jsCtx = JsCtx::kRegexp;
          break;
        case JsCtx::kUnknown:
          return {ErrorContext(Concat({"'/' could start a division or a regular expression: ",
                                       QuoteForMessage(s.substr(i), 32)})),
                  s.size()};
      }
      return {d, i + 1};
    case '<':
      if (s.substr(i, 4) == "<!--") return {withState(d, State::kJSHTMLOpenCmt), i + 4};
      return {d, i + 1};
    case '-':
      if (s.substr(i, 3) == "-->") return {withState(d, State::kJSHTMLCloseCmt), i + 3};
      return {d, i + 1};
    case '#':
      if (i + 1 < s.size() && s[i + 1] == '!') return {withState(d, State::kJSLineCmt), i + 2};
      return {d, i + 1};
    case '{':
      d.jsCtx = JsCtx::kRegexp;
      if (!d.braceDepth.empty()) ++d.braceDepth.back();
      return {d, i + 1};
    case '}':
      if (d.braceDepth.empty()) {
        d.jsCtx = JsCtx::kRegexp;
        return {d, i + 1};
      }
      if (--d.braceDepth.back() >= 0) {
        d.jsCtx = JsCtx::kRegexp;
        return {d, i + 1};
      }
      d.braceDepth.pop_back();
      d.state = State::kJSTmplLit;
      return {d, i + 1};
    default:
      return {d, i + 1};
  }
}

// A string literal whose text ends in a backslash: the action after it would be escaped by it.
Step actionAfterBackslash(std::string_view s, std::string_view literal) {
  return {ErrorContext(Concat({"action follows a backslash in ", literal, ": ", QuoteForMessage(s, 32)})), s.size()};
}

Step tJSDelimited(const Context& c, std::string_view s) {
  std::string_view specials = "\\\"";
  if (c.state == State::kJSSqStr) specials = "\\'";
  if (c.state == State::kJSRegexp) specials = "\\/[]";
  bool inClass = false;
  for (std::size_t k = 0;;) {
    std::size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        ++i;
        if (i == s.size()) return actionAfterBackslash(s, "a JavaScript string");
        break;
      case '[':
        inClass = true;
        break;
      case ']':
        inClass = false;
        break;
      case '/':
        // `</script` inside a regexp belongs to it; the text rewriting defuses it.
        if (i > 0 && s[i - 1] == '<' && StartsWithIgnoreCase(s.substr(i + 1), "script")) {
          ++i;
        } else if (!inClass) {
          Context d = c;
          d.state = State::kJS;
          d.jsCtx = JsCtx::kDivOp;
          return {d, i + 1};
        }
        break;
      default: {  // the closing quote
        Context d = c;
        d.state = State::kJS;
        d.jsCtx = JsCtx::kDivOp;
        return {d, i + 1};
      }
    }
    k = i + 1;
  }
  if (inClass) {
    return {ErrorContext(Concat({"action inside a character class of a JavaScript regular expression: ",
                                 QuoteForMessage(s, 32)})),
            s.size()};
  }
  return {c, s.size()};
}

Step tJSTmplLit(const Context& c, std::string_view s) {
  for (std::size_t k = 0;;) {
    std::size_t i = s.find_first_of("`\\$", k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        ++i;
        if (i == s.size()) return actionAfterBackslash(s, "a JavaScript string");
        break;
      case '`':
        return {withState(c, State::kJS), i + 1};
      case '$':
        if (i + 1 < s.size() && s[i + 1] == '{') {
          Context d = c;
          d.braceDepth.push_back(0);
          d.state = State::kJS;
          return {d, i + 2};
        }
        break;
    }
    k = i + 1;
  }
  return {c, s.size()};
}

Step tBlockCmt(const Context& c, std::string_view s) {
  const std::size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  return {withState(c, c.state == State::kJSBlockCmt ? State::kJS : State::kCSS), i + 2};
}

// The first JavaScript line terminator (LF, CR, U+2028, U+2029) in `s`, or npos.
std::size_t findJSLineEnd(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') return i;
    if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      return i;
    }
  }
  return std::string_view::npos;
}

Step tLineCmt(const Context& c, std::string_view s) {
  if (c.state == State::kCSSLineCmt) {
    const std::size_t i = s.find_first_of("\n\f\r");
    if (i == std::string_view::npos) return {c, s.size()};
    return {withState(c, State::kCSS), i};
  }
  const std::size_t i = findJSLineEnd(s);
  if (i == std::string_view::npos) return {c, s.size()};
  return {withState(c, State::kJS), i};
}

// True when `p` ends in the keyword `kw` (any case) not preceded by a CSS name character.
bool endsWithCSSKeyword(std::string_view p, std::string_view kw) {
  if (p.size() < kw.size()) return false;
  const std::size_t i = p.size() - kw.size();
  if (i != 0) {
    const char b = p[i - 1];
    const bool nameChar = IsAlnum(b) || b == '-' || b == '_' || static_cast<unsigned char>(b) >= 0x80;
    if (nameChar) return false;
  }
  return EqualsIgnoreCase(p.substr(i), kw);
}

Step tCSS(const Context& c, std::string_view s) {
  for (std::size_t k = 0;;) {
    const std::size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && isCSSSpace(p.back())) p.remove_suffix(1);
        if (endsWithCSSKeyword(p, "url")) {
          std::size_t j = i + 1;
          while (j < s.size() && isCSSSpace(s[j])) ++j;
          if (j < s.size() && s[j] == '"') return {withState(c, State::kCSSDqURL), j + 1};
          if (j < s.size() && s[j] == '\'') return {withState(c, State::kCSSSqURL), j + 1};
          return {withState(c, State::kCSSURL), j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') return {withState(c, State::kCSSLineCmt), i + 2};
          if (s[i + 1] == '*') return {withState(c, State::kCSSBlockCmt), i + 2};
        }
        break;
      case '"':
        return {withState(c, State::kCSSDqStr), i + 1};
      case '\'':
        return {withState(c, State::kCSSSqStr), i + 1};
    }
    k = i + 1;
  }
}

Step tCSSStr(const Context& c, std::string_view s) {
  std::string_view endAndEsc;
  switch (c.state) {
    case State::kCSSDqStr:
    case State::kCSSDqURL:
      endAndEsc = "\\\"";
      break;
    case State::kCSSSqStr:
    case State::kCSSSqURL:
      endAndEsc = "\\'";
      break;
    default:  // kCSSURL
      endAndEsc = "\\\t\n\f\r )";
      break;
  }
  Context d = c;
  for (std::size_t k = 0;;) {
    std::size_t i = s.find_first_of(endAndEsc, k);
    if (i == std::string_view::npos) {
      d = tURL(d, DecodeCSS(s.substr(k))).context;
      return {d, s.size()};
    }
    if (s[i] != '\\') {
      d.state = State::kCSS;
      return {d, i + 1};
    }
    ++i;
    if (i == s.size()) return actionAfterBackslash(s, "a CSS string");
    d = tURL(d, DecodeCSS(s.substr(0, i + 1))).context;
    k = i + 1;
  }
}

Step tMetaContent(const Context& c, std::string_view s) {
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    if (!StartsWithIgnoreCase(s.substr(i), "url")) continue;
    const std::size_t j = skipHTMLSpace(s, i + 3);
    if (j < s.size() && s[j] == '=') return {withState(c, State::kMetaContentURL), j + 1};
  }
  return {c, s.size()};
}

Step tMetaContentURL(const Context& c, std::string_view s) {
  const std::size_t i = s.find(';');
  if (i == std::string_view::npos) return {c, s.size()};
  return {withState(c, State::kMetaContent), i + 1};
}

// Trailing JavaScript white space (ASCII and the Unicode spaces) removed.
std::string_view trimJSSpaceRight(std::string_view s) {
  static constexpr std::array<std::string_view, 17> kWide = {
      "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F"};
  static constexpr std::array<std::string_view, 2> kWide2 = {"\xE3\x80\x80", "\xEF\xBB\xBF"};
  for (;;) {
    if (s.empty()) return s;
    const char b = s.back();
    if (b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r' || b == ' ') {
      s.remove_suffix(1);
      continue;
    }
    if (static_cast<unsigned char>(b) < 0x80) return s;
    bool trimmed = false;
    for (std::string_view w : kWide) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        trimmed = true;
        break;
      }
    }
    for (std::string_view w : kWide2) {
      if (!trimmed && s.ends_with(w)) {
        s.remove_suffix(w.size());
        trimmed = true;
      }
    }
    if (!trimmed) return s;
  }
}

bool isJSIdentByte(char c) { return IsAlnum(c) || c == '$' || c == '_'; }

}  // namespace

AttrType AttributeType(std::string_view name) {
  if (name.starts_with("data-")) {
    name.remove_prefix(5);
  } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (name.substr(0, colon) == "xmlns") return AttrType::kURL;
    name.remove_prefix(colon + 1);
  }
  struct Named {
    std::string_view name;
    AttrType type;
  };
  static constexpr Named kNamed[] = {
      {"accept-charset", AttrType::kUnsafe}, {"action", AttrType::kURL},
      {"archive", AttrType::kURL},           {"async", AttrType::kUnsafe},
      {"background", AttrType::kURL},        {"challenge", AttrType::kUnsafe},
      {"charset", AttrType::kUnsafe},        {"cite", AttrType::kURL},
      {"classid", AttrType::kURL},           {"codebase", AttrType::kURL},
      {"content", AttrType::kUnsafe},        {"crossorigin", AttrType::kUnsafe},
      {"data", AttrType::kURL},              {"defer", AttrType::kUnsafe},
      {"enctype", AttrType::kUnsafe},        {"form", AttrType::kUnsafe},
      {"formaction", AttrType::kURL},        {"formenctype", AttrType::kUnsafe},
      {"formmethod", AttrType::kUnsafe},     {"formnovalidate", AttrType::kUnsafe},
      {"href", AttrType::kURL},              {"http-equiv", AttrType::kUnsafe},
      {"icon", AttrType::kURL},              {"keytype", AttrType::kUnsafe},
      {"language", AttrType::kUnsafe},       {"longdesc", AttrType::kURL},
      {"manifest", AttrType::kURL},          {"method", AttrType::kUnsafe},
      {"novalidate", AttrType::kUnsafe},     {"pattern", AttrType::kUnsafe},
      {"poster", AttrType::kURL},            {"profile", AttrType::kURL},
      {"rel", AttrType::kUnsafe},            {"sandbox", AttrType::kUnsafe},
      {"src", AttrType::kURL},               {"srcdoc", AttrType::kHTML},
      {"srclang", AttrType::kPlain},         {"srcset", AttrType::kSrcset},
      {"style", AttrType::kCSS},             {"type", AttrType::kUnsafe},
      {"usemap", AttrType::kURL},            {"value", AttrType::kUnsafe},
      {"xmlns", AttrType::kURL},
  };
  for (const Named& n : kNamed) {
    if (n.name == name) return n.type;
  }
  if (name.starts_with("on")) return AttrType::kScript;
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    return AttrType::kURL;
  }
  return AttrType::kPlain;
}

Attr ClassifyAttr(Element e, std::string_view lowerName) {
  if (e == Element::kScript && lowerName == "type") return Attr::kScriptType;
  if (e == Element::kMeta && lowerName == "content") return Attr::kMetaContent;
  // An animation may set any attribute of its target, href included, to these values.
  if (e == Element::kAnimation &&
      (lowerName == "to" || lowerName == "from" || lowerName == "by" || lowerName == "values")) {
    return Attr::kAnimValue;
  }
  switch (AttributeType(lowerName)) {
    case AttrType::kURL: return Attr::kURL;
    case AttrType::kCSS: return Attr::kStyle;
    case AttrType::kScript: return Attr::kScript;
    case AttrType::kSrcset: return Attr::kSrcset;
    case AttrType::kHTML: return Attr::kSrcdoc;
    default: return Attr::kNone;
  }
}

JsCtx NextJSCtx(std::string_view s, JsCtx preceding) {
  s = trimJSSpaceRight(s);
  if (s.empty()) return preceding;
  const char c = s.back();
  const std::size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      std::size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      return ((n - start) & 1) == 1 ? JsCtx::kRegexp : JsCtx::kDivOp;
    }
    case '.':
      return (n != 1 && IsDigit(s[n - 2])) ? JsCtx::kDivOp : JsCtx::kRegexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^':
    case '?': case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
      return JsCtx::kRegexp;
    default: {
      std::size_t j = n;
      while (j > 0 && isJSIdentByte(s[j - 1])) --j;
      static constexpr std::string_view kKeywords[] = {
          "break", "case", "continue", "delete", "do", "else", "finally",
          "in", "instanceof", "return", "throw", "try", "typeof", "void"};
      const std::string_view word = s.substr(j);
      for (std::string_view k : kKeywords) {
        if (word == k) return JsCtx::kRegexp;
      }
      return JsCtx::kDivOp;
    }
  }
}

bool IsJSMediaType(std::string_view type) {
  if (const std::size_t semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t b = type.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return true;  // empty
  type = type.substr(b, type.find_last_not_of(kSpace) - b + 1);
  const std::string lower = ToLower(type);
  static constexpr std::string_view kTypes[] = {
      "application/ecmascript", "application/javascript", "application/json", "application/ld+json",
      "application/x-ecmascript", "application/x-javascript", "module", "text/ecmascript",
      "text/javascript", "text/javascript1.0", "text/javascript1.1", "text/javascript1.2",
      "text/javascript1.3", "text/javascript1.4", "text/javascript1.5", "text/jscript",
      "text/livescript", "text/x-ecmascript", "text/x-javascript"};
  return std::find(std::begin(kTypes), std::end(kTypes), lower) != std::end(kTypes);
}

std::string DecodeCSS(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t i = s.find('\\');
    if (i == std::string_view::npos) {
      out.append(s);
      break;
    }
    out.append(s.substr(0, i));
    s.remove_prefix(i);
    if (s.size() < 2) break;  // a lone trailing backslash stands for nothing
    if (IsHex(s[1])) {
      std::size_t j = 2;
      while (j < s.size() && j < 7 && IsHex(s[j])) ++j;
      std::uint32_t cp = 0;
      for (std::size_t k = 1; k < j; ++k) {
        const char h = s[k];
        cp = cp * 16 + static_cast<std::uint32_t>(HexValue(h));
      }
      if (cp > 0x10FFFF) {
        cp /= 16;
        --j;
      }
      AppendRune(out, static_cast<char32_t>(cp));
      s.remove_prefix(j);
      // One white-space character after the digits belongs to the escape (CR LF counts as one).
      if (s.starts_with("\r\n")) {
        s.remove_prefix(2);
      } else if (!s.empty() && isCSSSpace(s[0])) {
        s.remove_prefix(1);
      }
    } else {
      // The escaped character, whole if it is a UTF-8 sequence.
      std::size_t n = 1;
      const auto lead = static_cast<unsigned char>(s[1]);
      if (lead >= 0xC0) {
        n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        std::size_t m = 1;
        while (m < n && 1 + m < s.size() && (static_cast<unsigned char>(s[1 + m]) & 0xC0) == 0x80) ++m;
        n = m;
      }
      out.append(s.substr(1, n));
      s.remove_prefix(1 + n);
    }
  }
  return out;
}

Step Transition(const Context& c, std::string_view s) {
  switch (c.state) {
    case State::kText: return tText(c, s);
    case State::kTag: return tTag(c, s);
    case State::kAttrName: return tAttrName(c, s);
    case State::kAfterName: return tAfterName(c, s);
    case State::kBeforeValue: return tBeforeValue(c, s);
    case State::kHTMLComment: return tHTMLComment(c, s);
    case State::kRCDATA:
    case State::kAttr:
    case State::kError:
    case State::kDead: return tConsumeAll(c, s);
    case State::kURL:
    case State::kSrcset: return tURL(c, s);
    case State::kSrcdoc: return tSrcdoc(c, s);
    case State::kAnimValue: return tAnimValue(c, s);
    case State::kJS: return tJS(c, s);
    case State::kJSDqStr:
    case State::kJSSqStr:
    case State::kJSRegexp: return tJSDelimited(c, s);
    case State::kJSTmplLit: return tJSTmplLit(c, s);
    case State::kJSBlockCmt:
    case State::kCSSBlockCmt: return tBlockCmt(c, s);
    case State::kJSLineCmt:
    case State::kJSHTMLOpenCmt:
    case State::kJSHTMLCloseCmt:
    case State::kCSSLineCmt: return tLineCmt(c, s);
    case State::kCSS: return tCSS(c, s);
    case State::kCSSDqStr:
    case State::kCSSSqStr:
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL: return tCSSStr(c, s);
    case State::kMetaContent: return tMetaContent(c, s);
    case State::kMetaContentURL: return tMetaContentURL(c, s);
  }
  return {c, s.size()};
}

namespace {

// The end tag last looked for in one text: the first `</name` at or after offset `from` is at
// `found` (npos: none). Without it every step through a script or style body would search the
// rest of the text again.
struct EndTagSearch {
  std::string_view name;
  std::size_t from = std::string_view::npos;
  std::size_t found = std::string_view::npos;
};

// ContextAfterText for `s`, the part of a text from offset `at` on; `search` (may be null)
// carries what earlier steps over the same text found.
Step afterText(const Context& c, std::string_view s, std::size_t at, EndTagSearch* search) {
  if (c.delim == Delim::kNone) {
    std::size_t k = s.size();
    const std::string_view name = specialElementName(c.element);
    if (!name.empty() && !(c.element == Element::kScript && (IsJSLiteral(c.state) || IsComment(c.state)))) {
      std::size_t end = 0;
      if (search != nullptr && search->name == name && search->from <= at &&
          (search->found == std::string_view::npos || search->found >= at)) {
        end = search->found == std::string_view::npos ? std::string_view::npos : search->found - at;
      } else {
        end = indexTagEnd(s, name);
        if (search != nullptr) *search = {name, at, end == std::string_view::npos ? end : at + end};
      }
      k = std::min(k, end);
    }
    if (k == 0) return {Context{}, 0};  // the end tag is read in HTML text
    return Transition(c, s.substr(0, k));
  }

  std::string_view ends = "\"";
  if (c.delim == Delim::kSingleQuote) ends = "'";
  if (c.delim == Delim::kUnquoted) ends = " \t\n\f\r>";
  std::size_t k = s.find_first_of(ends);
  if (k == std::string_view::npos) k = s.size();
  if (c.delim == Delim::kUnquoted) {
    // HTML parsers disagree about these in unquoted values.
    const std::size_t j = s.substr(0, k).find_first_of("\"'<=`");
    if (j != std::string_view::npos) {
      return {ErrorContext(Concat({QuoteForMessage(s.substr(j, 1)), " is not allowed in an unquoted attribute value: ",
                                   QuoteForMessage(s.substr(0, k), 32)})),
              s.size()};
    }
  }
  if (k == s.size()) {
    // The value goes on: read it decoded, so that `onclick="alert(&quot;{{.}}&quot;)"` is seen
    // as an action inside a JavaScript string.
    const std::string decoded = UnescapeHTML(s);
    Context d = c;
    for (std::string_view u = decoded; !u.empty();) {
      Step st = Transition(d, u);
      d = std::move(st.context);
      u.remove_prefix(st.consumed);
      if (d.state == State::kError) break;
    }
    return {d, s.size()};
  }
  if (c.state == State::kSrcdoc ||
      (c.urlPart == UrlPart::kValueAtStart && (c.state == State::kURL || c.state == State::kAnimValue))) {
    // The rest of the value decides whether a value before it became a scheme, here or in the
    // document a srcdoc holds.
    Step st = Transition(c, UnescapeHTML(s.substr(0, k)));
    if (st.context.state == State::kError) return st;
  }
  Element element = c.element;
  if (c.attr == Attr::kScriptType && !IsJSMediaType(s.substr(0, k))) element = Element::kNone;
  return {tagContext(State::kTag, element), c.delim == Delim::kUnquoted ? k : k + 1};
}

}  // namespace

Step ContextAfterText(const Context& c, std::string_view s) { return afterText(c, s, 0, nullptr); }

TextResult EscapeText(const Context& start, std::string_view s) {
  TextResult r;
  Context c = start;
  std::string& b = r.text;
  std::size_t written = 0;
  std::size_t i = 0;
  EndTagSearch search;
  while (i != s.size()) {
    Step st = afterText(c, s.substr(i), i, &search);
    Context& c1 = st.context;
    const std::size_t i1 = i + st.consumed;
    if (c1.state == State::kError) {
      r.context = std::move(c1);
      r.errorOffset = i;
      r.changed = false;
      r.text.clear();
      return r;
    }
    if (c.state == State::kText || c.state == State::kRCDATA) {
      // Escape every `<` but the one starting the tag or comment that ends this step.
      std::size_t end = i1;
      if (c1.state != c.state) {
        for (std::size_t j = i1; j > i; --j) {
          if (s[j - 1] == '<') {
            end = j - 1;
            break;
          }
        }
      }
      for (std::size_t j = i; j < end; ++j) {
        if (s[j] == '<' && !StartsWithIgnoreCase(s.substr(j), "<!DOCTYPE")) {
          b.append(s.substr(written, j - written));
          b += "&lt;";
          written = j + 1;
          r.changed = true;
        }
      }
    } else if (IsComment(c.state) && c.delim == Delim::kNone) {
      // The comment (or its part in this step) goes away.
      if (c.state == State::kJSBlockCmt) {
        b += findJSLineEnd(s.substr(written, i1 - written)) != std::string_view::npos ? '\n' : ' ';
      } else if (c.state == State::kCSSBlockCmt) {
        b += ' ';
      }
      written = i1;
      r.changed = true;
    }
    if (c1.state != c.state && IsComment(c1.state) && c1.delim == Delim::kNone) {
      // Keep what precedes the comment's opening delimiter.
      std::size_t cs = i1 - 2;
      if (c1.state == State::kHTMLComment || c1.state == State::kJSHTMLOpenCmt) {
        cs -= 2;
      } else if (c1.state == State::kJSHTMLCloseCmt) {
        cs -= 1;
      }
      b.append(s.substr(written, cs - written));
      written = i1;
      r.changed = true;
    }
    if (IsJSLiteral(c.state)) {
      // `<script`, `</script` and `<!--` inside a literal would end or confuse the element.
      const std::string_view piece = s.substr(i, i1 - i);
      bool found = false;
      for (std::size_t j = piece.find('<'); j != std::string_view::npos; j = piece.find('<', j + 1)) {
        const std::string_view rest = piece.substr(j);
        if (StartsWithIgnoreCase(rest, "<script") || StartsWithIgnoreCase(rest, "</script") || rest.starts_with("<!--")) {
          found = true;
          break;
        }
      }
      if (found) {
        b.append(s.substr(written, i - written));
        for (std::size_t j = 0; j < piece.size(); ++j) {
          const std::string_view rest = piece.substr(j);
          if (piece[j] == '<' &&
              (StartsWithIgnoreCase(rest, "<script") || StartsWithIgnoreCase(rest, "</script") || rest.starts_with("<!--"))) {
            b += "\\x3C";
          } else {
            b += piece[j];
          }
        }
        written = i1;
        r.changed = true;
      }
    }
    if (i == i1 && c.state == c1.state) {
      // A step must consume or change the state; stop rather than loop.
      r.context = ErrorContext(Concat({"internal error: no progress in context ", ToString(c)}));
      r.errorOffset = i;
      r.changed = false;
      r.text.clear();
      return r;
    }
    c = std::move(c1);
    i = i1;
  }
  if (r.changed) {
    if (!IsComment(c.state) || c.delim != Delim::kNone) b.append(s.substr(written));
  } else {
    b.clear();
  }
  r.context = std::move(c);
  return r;
}

}  // namespace web::htmltemplate::internal
