#pragma once

// The parsing context of the HTML output at one point of a template: what an HTML parser
// reading the output would be in (text, a tag, an attribute value, a URL, a script, a style
// sheet, a JavaScript string, ...). The escape analysis carries one across the parse tree.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace web::htmltemplate::internal {

enum class State : std::uint8_t {
  kText,            // HTML text: <p>^</p>
  kTag,             // inside a tag, before an attribute or the end: <a ^href="x">
  kAttrName,        // inside an attribute name: <a hr^ef=
  kAfterName,       // after a name, before `=`: <a href^ =
  kBeforeValue,     // after `=`, before the value: <a href=^"
  kHTMLComment,     // inside <!-- ... -->
  kRCDATA,          // the body of title or textarea
  kAttr,            // the value of an ordinary attribute
  kURL,             // the value of a URL attribute
  kSrcset,          // the value of srcset
  kSrcdoc,          // the value of srcdoc: a document of its own (Context::doc)
  kAnimValue,       // to, from, by or values of an SVG animation element
  kJS,              // JavaScript code outside strings, comments and regexps
  kJSDqStr,         // "..." in JavaScript
  kJSSqStr,         // '...' in JavaScript
  kJSTmplLit,       // `...` in JavaScript, outside ${...}
  kJSRegexp,        // /.../ in JavaScript
  kJSBlockCmt,      // /* */ in JavaScript
  kJSLineCmt,       // // or #! in JavaScript
  kJSHTMLOpenCmt,   // rest of a script line after <!--
  kJSHTMLCloseCmt,  // rest of a script line after -->
  kCSS,             // CSS outside strings and comments
  kCSSDqStr,        // "..." in CSS
  kCSSSqStr,        // '...' in CSS
  kCSSDqURL,        // url("...")
  kCSSSqURL,        // url('...')
  kCSSURL,          // url(...)
  kCSSBlockCmt,     // /* */ in CSS
  kCSSLineCmt,      // // in CSS
  kMetaContent,     // the content attribute of meta, before url=
  kMetaContentURL,  // the content attribute of meta, after url=
  kError,           // an escape error has occurred (Context::err says which)
  kDead,            // after {{break}} or {{continue}}
};

// How the current attribute value ends.
enum class Delim : std::uint8_t { kNone, kDoubleQuote, kSingleQuote, kUnquoted };

// Inside a URL: nothing seen yet; scheme/authority/path; query or fragment; undecidable; after
// a scheme written in the template that makes the URL run script or carry a document
// (javascript:, vbscript:, data:); after a value written where the URL starts, with nothing
// static since that would end a scheme.
enum class UrlPart : std::uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown, kScriptScheme, kValueAtStart };

// Inside JavaScript code: whether a `/` here starts a regular expression or divides.
enum class JsCtx : std::uint8_t { kRegexp, kDivOp, kUnknown };

// The kind of the current attribute, from its name.
enum class Attr : std::uint8_t { kNone, kScript, kScriptType, kStyle, kURL, kSrcset, kMetaContent, kSrcdoc, kAnimValue };

// What a URL or animation value may have started with while its scheme is still open
// (Context::scheme): one bit per possibility, because branches that wrote different texts
// join. kSchemeAtStart: nothing but leading spaces yet; the prefixes of the schemes that run
// script or carry a document, one bit per length (javascript 1-10, vbscript 1-8, data 1-4);
// kSchemeOther: scheme characters that can no longer become one of those.
inline constexpr std::uint32_t kSchemeAtStart = 1U;
inline constexpr std::uint32_t kSchemeOther = 1U << 23;

// The special element whose start tag or body we are in. kAnimation: set, animate,
// animateMotion, animateTransform, animateColor (start tag only, like kMeta).
enum class Element : std::uint8_t { kNone, kScript, kStyle, kTextarea, kTitle, kMeta, kAnimation };

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  UrlPart urlPart = UrlPart::kNone;
  JsCtx jsCtx = JsCtx::kRegexp;
  // One counter per open `${` of a template literal: braces opened inside it.
  std::vector<int> braceDepth;
  Attr attr = Attr::kNone;
  Element element = Element::kNone;
  // With state kURL or kAnimValue and urlPart kNone or kUnknown: the scheme texts the
  // template may have written so far (kScheme* bits; 0 when every one has ended).
  std::uint32_t scheme = kSchemeAtStart;
  // With state kSrcdoc: the context inside the document the attribute value holds (one
  // element; empty otherwise).
  std::vector<Context> doc;
  // With state kError: the message, and where it arose (template name, 1-based line or 0).
  std::string err;
  std::string errTemplate;
  int errLine = 0;

  // Equality over the seven fields, the scheme where it counts and the inner document; the
  // error text does not take part.
  friend bool operator==(const Context& a, const Context& b) {
    return a.state == b.state && a.delim == b.delim && a.urlPart == b.urlPart && a.jsCtx == b.jsCtx &&
           a.braceDepth == b.braceDepth && a.attr == b.attr && a.element == b.element &&
           OpenSchemes(a) == OpenSchemes(b) && a.doc == b.doc;
  }

  // Whether `scheme` counts: a URL or animation value whose scheme may still be open.
  friend bool ReadsScheme(const Context& c) {
    return (c.state == State::kURL || c.state == State::kAnimValue) &&
           (c.urlPart == UrlPart::kNone || c.urlPart == UrlPart::kUnknown);
  }
  // `scheme` where it counts, else 0.
  friend std::uint32_t OpenSchemes(const Context& c) { return ReadsScheme(c) ? c.scheme : 0; }
};

// Reads `s` on from the scheme possibilities `open`: `script` when one of them becomes a
// scheme that runs script or carries a document, else the possibilities still open after `s`
// (tabs and line breaks are ignored, as browsers do; spaces and controls only lead).
struct SchemeRead {
  bool script = false;
  std::uint32_t open = 0;
};
SchemeRead ReadScheme(std::uint32_t open, std::string_view s);

// The parts joined, for building messages.
std::string Concat(std::initializer_list<std::string_view> parts);

// The context for an error with message `msg`.
Context ErrorContext(std::string msg);

// True for the initial context (HTML text, everything else reset).
bool IsInitial(const Context& c);

// The compact form used in messages, e.g. `{URL delim="" url=none js=regexp attr=URL element=none}`.
// Distinct contexts give distinct texts, so it also serves as a key.
std::string ToString(const Context& c);

// Comment states: HTMLComment and the JavaScript and CSS comment states.
bool IsComment(State s);
// JSDqStr, JSSqStr, JSTmplLit, JSRegexp.
bool IsJSLiteral(State s);
// Tag, AttrName, AfterName, BeforeValue, Attr.
bool IsInTag(State s);

// The state of an attribute value of kind `a`.
State AttrValueState(Attr a);

// `c` moved into the value of an attribute of kind `a` (the state, and for srcdoc the initial
// context of its document).
void EnterAttrValue(Context& c, Attr a);

// The context an action sees: Tag becomes AttrName, AfterName an attribute name with attr none,
// BeforeValue the unquoted value of the attribute. Others are returned unchanged.
Context Nudge(Context c);

// Joins the end contexts of two branches of `{{<nodeName>}}`: an error wins, a dead branch
// yields the other, equal contexts join to themselves, a difference only in urlPart or only in
// jsCtx makes that field unknown, and nudged contexts are tried before giving up with an error
// context.
Context Join(const Context& a, const Context& b, const char* nodeName);

}  // namespace web::htmltemplate::internal
