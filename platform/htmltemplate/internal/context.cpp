/*
 * Holds the operations on the escaper's Context, the record of where in HTML, script, style or a
 * URL the output stands. Contexts are entered with EnterAttrValue, advanced by Nudge and merged by
 * Join where template branches meet; a failed merge is itself a Context in the error state,
 * carrying its message. ReadScheme follows a URL's scheme as a set of possible positions, which
 * lets Join merge two partly written URLs by uniting their sets. ToString and the name tables
 * above it supply the wording for those messages.
 */
#include "platform/htmltemplate/internal/context.hpp"

#include "platform/base/ascii.hpp"

#include <string_view>

namespace web::htmltemplate::internal {
namespace {

// The name switches have no default, so a compiler can warn when an enumerator is added without a
// name. The "?" is reached only by a value outside the enum.
std::string_view stateName(State s) {
  switch (s) {
    case State::kText: return "Text";
    case State::kTag: return "Tag";
    case State::kAttrName: return "AttrName";
    case State::kAfterName: return "AfterName";
    case State::kBeforeValue: return "BeforeValue";
    case State::kHTMLComment: return "HTMLComment";
    case State::kRCDATA: return "RCDATA";
    case State::kAttr: return "Attr";
    case State::kURL: return "URL";
    case State::kSrcset: return "Srcset";
    case State::kSrcdoc: return "Srcdoc";
    case State::kAnimValue: return "AnimValue";
    case State::kJS: return "JS";
    case State::kJSDqStr: return "JSDqStr";
    case State::kJSSqStr: return "JSSqStr";
    case State::kJSTmplLit: return "JSTmplLit";
    case State::kJSRegexp: return "JSRegexp";
    case State::kJSBlockCmt: return "JSBlockCmt";
    case State::kJSLineCmt: return "JSLineCmt";
    case State::kJSHTMLOpenCmt: return "JSHTMLOpenCmt";
    case State::kJSHTMLCloseCmt: return "JSHTMLCloseCmt";
    case State::kCSS: return "CSS";
    case State::kCSSDqStr: return "CSSDqStr";
    case State::kCSSSqStr: return "CSSSqStr";
    case State::kCSSDqURL: return "CSSDqURL";
    case State::kCSSSqURL: return "CSSSqURL";
    case State::kCSSURL: return "CSSURL";
    case State::kCSSBlockCmt: return "CSSBlockCmt";
    case State::kCSSLineCmt: return "CSSLineCmt";
    case State::kMetaContent: return "MetaContent";
    case State::kMetaContentURL: return "MetaContentURL";
    case State::kError: return "Error";
    case State::kDead: return "Dead";
  }
  return "?";
}

std::string_view delimName(Delim d) {
  switch (d) {
    case Delim::kNone: return "none";
    case Delim::kDoubleQuote: return "\"";
    case Delim::kSingleQuote: return "'";
    case Delim::kUnquoted: return "unquoted";
  }
  return "?";
}

std::string_view urlPartName(UrlPart u) {
  switch (u) {
    case UrlPart::kNone: return "none";
    case UrlPart::kPreQuery: return "pre-query";
    case UrlPart::kQueryOrFrag: return "query-or-fragment";
    case UrlPart::kUnknown: return "unknown";
    case UrlPart::kScriptScheme: return "script-scheme";
    case UrlPart::kValueAtStart: return "value-at-start";
  }
  return "?";
}

std::string_view jsCtxName(JsCtx j) {
  switch (j) {
    case JsCtx::kRegexp: return "regexp";
    case JsCtx::kDivOp: return "division";
    case JsCtx::kUnknown: return "unknown";
  }
  return "?";
}

std::string_view attrName(Attr a) {
  switch (a) {
    case Attr::kNone: return "none";
    case Attr::kScript: return "script";
    case Attr::kScriptType: return "script-type";
    case Attr::kStyle: return "style";
    case Attr::kURL: return "URL";
    case Attr::kSrcset: return "srcset";
    case Attr::kMetaContent: return "meta-content";
    case Attr::kSrcdoc: return "srcdoc";
    case Attr::kAnimValue: return "animation-value";
  }
  return "?";
}

std::string_view elementName(Element e) {
  switch (e) {
    case Element::kNone: return "none";
    case Element::kScript: return "script";
    case Element::kStyle: return "style";
    case Element::kTextarea: return "textarea";
    case Element::kTitle: return "title";
    case Element::kMeta: return "meta";
    case Element::kAnimation: return "animation";
  }
  return "?";
}

}  // namespace

// Sums the sizes first so that the string is allocated at most once. The views need to live only
// for the duration of the call.
std::string Concat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string s;
  s.reserve(n);
  for (std::string_view p : parts) s.append(p);
  return s;
}

// The other fields keep their defaults, so a caller that wants to report where the error arose
// must put that into `msg`, as Join does.
Context ErrorContext(std::string msg) {
  Context c;
  c.state = State::kError;
  c.err = std::move(msg);
  return c;
}

bool IsInitial(const Context& c) { return c == Context{}; }

namespace {

// One entry per scheme to watch for. Having bit `bit + k - 1` set in an open set means that the
// first k characters of `name` have been read.
struct DangerousScheme {
  std::string_view name;
  int bit;  // the bit of its first character; one more per character
};
// The ranges must not overlap: "javascript" has 10 characters and takes bits 1 to 10, "vbscript"
// has 8 and takes 11 to 18, "data" takes 19 to 22. A new entry needs as many free bits as it has
// characters.
constexpr DangerousScheme kDangerousSchemes[] = {{"javascript", 1}, {"vbscript", 11}, {"data", 19}};

bool isSchemeChar(char x) { return IsAlnum(x) || x == '+' || x == '-' || x == '.'; }

// Lists each position still open, such as "start|da" when the URL may not have begun or may have
// read "da". An empty set gives "ended".
std::string schemeNames(std::uint32_t open) {
  std::string s;
  const auto add = [&s](std::string_view name) {
    if (!s.empty()) s += '|';
    s += name;
  };
  if ((open & kSchemeAtStart) != 0) add("start");
  for (const DangerousScheme& d : kDangerousSchemes) {
    for (std::size_t k = 1; k <= d.name.size(); ++k) {
      if ((open & (1U << (d.bit + k - 1))) != 0) add(d.name.substr(0, k));
    }
  }
  if ((open & kSchemeOther) != 0) add("other");
  return s.empty() ? "ended" : s;
}

}  // namespace

// Advances every open position by each character of `s` and returns whether a listed scheme was
// completed, with the set left open. From the start, "da" sets bit 19 and then bit 20; a later
// call with "ta:" goes through 21 and 22 and reports a match at the colon. Text can therefore
// arrive in pieces. An empty `s` returns `open` unchanged.
SchemeRead ReadScheme(std::uint32_t open, std::string_view s) {
  for (const char x : s) {
    // With no position left the scheme is over, and a later "javascript:" is just part of the path
    // or query.
    if (open == 0) break;
    // URL parsers drop tabs and line breaks wherever they occur, so "java", a newline and
    // "script:" must still match.
    if (x == '\t' || x == '\n' || x == '\r') continue;
    const char lower = ToLower(x);
    std::uint32_t next = 0;
    if ((open & kSchemeAtStart) != 0) {
      // Leading spaces and control characters are ignored by URL parsers too, so the start stays
      // open. This applies only before the first letter; a space later closes the position.
      if (static_cast<unsigned char>(x) <= 0x20) {
        next |= kSchemeAtStart;
      } else if (IsAlpha(x)) {
        std::uint32_t first = 0;
        for (const DangerousScheme& d : kDangerousSchemes) {
          if (d.name.front() == lower) first |= 1U << d.bit;
        }
        // A letter that begins no listed scheme still opens a harmless one. Anything else, such as
        // "/" or a digit, adds nothing here, since a scheme must begin with a letter.
        next |= first != 0 ? first : kSchemeOther;
      }
    }
    for (const DangerousScheme& d : kDangerousSchemes) {
      for (std::size_t k = 1; k <= d.name.size(); ++k) {
        if ((open & (1U << (d.bit + k - 1))) == 0) continue;
        if (x == ':') {
          // Only a full name before the colon matches. In "dat:" k is 3 of 4, so nothing is added
          // and that position ends.
          if (k == d.name.size()) return {true, 0};
        } else if (k < d.name.size() && lower == d.name[k]) {
          next |= 1U << (d.bit + k);
        } else if (isSchemeChar(x)) {
          // The name has diverged, as in "dax", or run past its end, as in "datax". It is still a
          // scheme in progress, just not a listed one.
          next |= kSchemeOther;
        }
      }
    }
    if ((open & kSchemeOther) != 0 && isSchemeChar(x)) next |= kSchemeOther;
    // Replaces the set rather than adding to it: a position that found no continuation is dropped.
    open = next;
  }
  return {false, open};
}

std::string ToString(const Context& c) {
  std::string s = "{";
  s += stateName(c.state);
  s += " delim=";
  s += delimName(c.delim);
  s += " url=";
  s += urlPartName(c.urlPart);
  s += " js=";
  s += jsCtxName(c.jsCtx);
  if (!c.braceDepth.empty()) {
    s += " braces=[";
    for (std::size_t i = 0; i < c.braceDepth.size(); ++i) {
      if (i != 0) s += ' ';
      s += std::to_string(c.braceDepth[i]);
    }
    s += ']';
  }
  s += " attr=";
  s += attrName(c.attr);
  s += " element=";
  s += elementName(c.element);
  // The scheme is shown only where it matters and has moved on from the start, which keeps
  // ordinary messages short.
  if (ReadsScheme(c) && c.scheme != kSchemeAtStart) {
    s += " scheme=";
    s += schemeNames(c.scheme);
  }
  if (!c.doc.empty()) {
    s += " doc=";
    // Recurses into the context of the document inside a srcdoc value.
    s += ToString(c.doc.front());
  }
  s += '}';
  return s;
}

bool IsComment(State s) {
  switch (s) {
    case State::kHTMLComment:
    case State::kJSBlockCmt:
    case State::kJSLineCmt:
    case State::kJSHTMLOpenCmt:
    case State::kJSHTMLCloseCmt:
    case State::kCSSBlockCmt:
    case State::kCSSLineCmt:
      return true;
    default:
      return false;
  }
}

bool IsJSLiteral(State s) {
  return s == State::kJSDqStr || s == State::kJSSqStr || s == State::kJSTmplLit || s == State::kJSRegexp;
}

// Of the attribute value states only kAttr counts; kURL, kJS, kCSS and the other specialised ones
// return false.
bool IsInTag(State s) {
  return s == State::kTag || s == State::kAttrName || s == State::kAfterName || s == State::kBeforeValue ||
         s == State::kAttr;
}

State AttrValueState(Attr a) {
  switch (a) {
    case Attr::kNone: return State::kAttr;
    case Attr::kScript: return State::kJS;
    // The value of a type attribute is plain text; it is kept apart from kNone only in `attr`.
    case Attr::kScriptType: return State::kAttr;
    case Attr::kStyle: return State::kCSS;
    case Attr::kURL: return State::kURL;
    case Attr::kSrcset: return State::kSrcset;
    case Attr::kMetaContent: return State::kMetaContent;
    case Attr::kSrcdoc: return State::kSrcdoc;
    case Attr::kAnimValue: return State::kAnimValue;
  }
  return State::kAttr;
}

// Puts `c` at the first byte of a value of kind `a`. The scheme and nested document are reset so
// that nothing from an earlier attribute leaks in. `delim` and `attr` are left to the caller.
void EnterAttrValue(Context& c, Attr a) {
  c.state = AttrValueState(a);
  c.scheme = kSchemeAtStart;
  c.doc.clear();
  // A srcdoc value is an HTML document of its own, so it gets a fresh context in the initial
  // state. This test reads the state set above.
  if (c.state == State::kSrcdoc) c.doc.emplace_back();
}

// Moves to the context where a value written at this point would land, without consuming text. The
// results are not themselves nudged further, so a second call changes nothing.
Context Nudge(Context c) {
  switch (c.state) {
    case State::kTag:
      c.state = State::kAttrName;
      break;
    case State::kBeforeValue:
      // Must run before `attr` is cleared, as the attribute's kind selects the value state. No
      // quote has been seen, so the value is unquoted.
      EnterAttrValue(c, c.attr);
      c.delim = Delim::kUnquoted;
      c.attr = Attr::kNone;
      break;
    case State::kAfterName:
      c.state = State::kAttrName;
      // Whatever is written here is a new attribute name, so the kind of the previous one no
      // longer applies.
      c.attr = Attr::kNone;
      break;
    default:
      break;
  }
  return c;
}

// Merges the contexts at the ends of two branches. Exact equality is tried first, then differences
// that can be expressed as a wider context, then nudging; what remains is an error naming both
// ends.
Context Join(const Context& a, const Context& b, const char* nodeName) {
  // Errors are tested before dead ends so that an error is not lost when the other branch is dead.
  if (a.state == State::kError) return a;
  if (b.state == State::kError) return b;
  // A dead branch adds nothing to what follows, so the other side decides alone. Two dead branches
  // stay dead.
  if (a.state == State::kDead) return b;
  if (b.state == State::kDead) return a;
  if (a == b) return a;

  Context c = a;
  c.urlPart = b.urlPart;
  c.scheme = b.scheme;
  // True when nothing but `urlPart` and `scheme` differs: `c` is `a` with those two taken from
  // `b`. The later tests use the same trick for other fields.
  if (c == b) {
    // The URL may have started with what either branch wrote.
    c.scheme = OpenSchemes(a) | OpenSchemes(b);
    if (a.urlPart == b.urlPart) return c;
    if (a.urlPart == UrlPart::kScriptScheme || b.urlPart == UrlPart::kScriptScheme) {
      // One branch wrote a script scheme: what follows may be inside it.
      c.urlPart = UrlPart::kScriptScheme;
      return c;
    }
    // A value at the start on one branch only: what follows is checked as if on both.
    const bool valueAtStart = (a.urlPart == UrlPart::kValueAtStart && b.urlPart == UrlPart::kNone) ||
                              (a.urlPart == UrlPart::kNone && b.urlPart == UrlPart::kValueAtStart);
    // For example, kNone with kPreQuery gives kUnknown, while kNone with kValueAtStart keeps
    // kValueAtStart.
    c.urlPart = valueAtStart ? UrlPart::kValueAtStart : UrlPart::kUnknown;
    return c;
  }
  c = a;
  c.jsCtx = b.jsCtx;
  if (c == b) {
    // A following "/" could start a regular expression after one branch and be a division after
    // the other, so neither reading may be assumed.
    c.jsCtx = JsCtx::kUnknown;
    return c;
  }
  // Two branches inside one srcdoc value join where their documents join.
  if (!a.doc.empty() && !b.doc.empty()) {
    c = a;
    c.doc = b.doc;
    if (c == b) {
      Context inner = Join(a.doc.front(), b.doc.front(), nodeName);
      // Returned as the whole result, so the message describes the mismatch inside the document
      // rather than the two outer contexts.
      if (inner.state == State::kError) return inner;
      c.doc.front() = std::move(inner);
      return c;
    }
  }

  // A nudged context may join an unnudged one: <p title={{if .C}}{{.V}}{{end}}> ends in an
  // unquoted value on one branch and before the value on the other.
  const Context na = Nudge(a);
  const Context nb = Nudge(b);
  // Recurses only if nudging changed a side. Since nudging twice equals nudging once, the inner
  // call cannot get here again with a change, which bounds the recursion.
  if (!(na == a && nb == b)) {
    Context e = Join(na, nb, nodeName);
    // A failure of the nudged pair is dropped, so the message below shows the contexts as the
    // branches really ended.
    if (e.state != State::kError) return e;
  }
  return ErrorContext(
      Concat({"the branches of {{", nodeName, "}} end in different contexts: ", ToString(a), ", ", ToString(b)}));
}

}  // namespace web::htmltemplate::internal
