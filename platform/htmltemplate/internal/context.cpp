#include "platform/htmltemplate/internal/context.hpp"

#include <string_view>

namespace web::htmltemplate {
namespace {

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

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string s;
  s.reserve(n);
  for (std::string_view p : parts) s.append(p);
  return s;
}

Context ErrorContext(std::string msg) {
  Context c;
  c.state = State::kError;
  c.err = std::move(msg);
  return c;
}

bool IsInitial(const Context& c) { return c == Context{}; }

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
  if (!c.doc.empty()) {
    s += " doc=";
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

bool IsInTag(State s) {
  return s == State::kTag || s == State::kAttrName || s == State::kAfterName || s == State::kBeforeValue ||
         s == State::kAttr;
}

State AttrValueState(Attr a) {
  switch (a) {
    case Attr::kNone: return State::kAttr;
    case Attr::kScript: return State::kJS;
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

void EnterAttrValue(Context& c, Attr a) {
  c.state = AttrValueState(a);
  c.doc.clear();
  if (c.state == State::kSrcdoc) c.doc.emplace_back();
}

Context Nudge(Context c) {
  switch (c.state) {
    case State::kTag:
      c.state = State::kAttrName;
      break;
    case State::kBeforeValue:
      EnterAttrValue(c, c.attr);
      c.delim = Delim::kUnquoted;
      c.attr = Attr::kNone;
      break;
    case State::kAfterName:
      c.state = State::kAttrName;
      c.attr = Attr::kNone;
      break;
    default:
      break;
  }
  return c;
}

Context Join(const Context& a, const Context& b, const char* nodeName) {
  if (a.state == State::kError) return a;
  if (b.state == State::kError) return b;
  if (a.state == State::kDead) return b;
  if (b.state == State::kDead) return a;
  if (a == b) return a;

  Context c = a;
  c.urlPart = b.urlPart;
  if (c == b) {
    // A value at the start on one branch only: what follows is checked as if on both.
    const bool valueAtStart = (a.urlPart == UrlPart::kValueAtStart && b.urlPart == UrlPart::kNone) ||
                              (a.urlPart == UrlPart::kNone && b.urlPart == UrlPart::kValueAtStart);
    c.urlPart = valueAtStart ? UrlPart::kValueAtStart : UrlPart::kUnknown;
    return c;
  }
  c = a;
  c.jsCtx = b.jsCtx;
  if (c == b) {
    c.jsCtx = JsCtx::kUnknown;
    return c;
  }
  // Two branches inside one srcdoc value join where their documents join.
  if (!a.doc.empty() && !b.doc.empty()) {
    c = a;
    c.doc = b.doc;
    if (c == b) {
      Context inner = Join(a.doc.front(), b.doc.front(), nodeName);
      if (inner.state == State::kError) return inner;
      c.doc.front() = std::move(inner);
      return c;
    }
  }

  // A nudged context may join an unnudged one: <p title={{if .C}}{{.V}}{{end}}> ends in an
  // unquoted value on one branch and before the value on the other.
  const Context na = Nudge(a);
  const Context nb = Nudge(b);
  if (!(na == a && nb == b)) {
    Context e = Join(na, nb, nodeName);
    if (e.state != State::kError) return e;
  }
  return ErrorContext(
      Concat({"the branches of {{", nodeName, "}} end in different contexts: ", ToString(a), ", ", ToString(b)}));
}

}  // namespace web::htmltemplate
