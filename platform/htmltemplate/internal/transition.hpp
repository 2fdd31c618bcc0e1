#pragma once

// Moving a context across static template text, and the rewriting of that text (stray `<`
// escaped, comments removed, `</script` in script literals defused).

#include "platform/htmltemplate/internal/context.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace web::htmltemplate::internal {

struct Step {
  Context context;
  std::size_t consumed = 0;
};

// One step over the start of `s` in context `c`: the end-tag search of script, style, textarea
// and title bodies, the attribute-value handling (delimiters, character references), and the
// state's own rule. Consumes a prefix of `s` (possibly empty, but then the state changes).
Step ContextAfterText(const Context& c, std::string_view s);

// The rule of `c.state` alone, applied to the start of `s`.
Step Transition(const Context& c, std::string_view s);

// A text node moved through: the context after it, its rewritten text (only when `changed`)
// and, on an escape error, the offset of the step that failed.
struct TextResult {
  Context context;
  std::string text;
  bool changed = false;
  std::size_t errorOffset = 0;
};

// Moves `c` across the static text `s`, rewriting it. The rewriting only depends on the
// contexts met, so it is the same every time a node is analysed in the same context.
TextResult EscapeText(const Context& c, std::string_view s);

// The content type of an attribute from its lower-cased name, regardless of the element.
enum class AttrType : std::uint8_t { kPlain, kURL, kCSS, kScript, kSrcset, kHTML, kUnsafe };
AttrType AttributeType(std::string_view lowerName);

// The attr of attribute `lowerName` in a start tag of element `e`.
Attr ClassifyAttr(Element e, std::string_view lowerName);

// Whether a `/` after the JavaScript code `s` starts a regexp or divides; `preceding` when `s`
// is only white space.
JsCtx NextJSCtx(std::string_view s, JsCtx preceding);

// True when the value of a script's type attribute names JavaScript (or JSON).
bool IsJSMediaType(std::string_view type);

// Decodes CSS escapes: `\` + 1-6 hex digits (one following white-space character dropped) is
// that code point, `\` + another character is that character.
std::string DecodeCSS(std::string_view s);
}  // namespace web::htmltemplate::internal
