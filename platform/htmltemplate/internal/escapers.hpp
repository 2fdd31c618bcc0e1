#pragma once

// The escapers and filters of contextual escaping. Each comes in two forms: a pure function
// appending the escaped form of a text of some trusted kind (kPlain for ordinary text), and an
// EscapeFn for the chains stored in action nodes, which takes the text of its Value (absent:
// empty, non-text values: their print form) and the value's kind.

#include "platform/htmltemplate/internal/ast.hpp"
#include "platform/htmltemplate/value.hpp"

#include <span>
#include <string>
#include <string_view>

namespace web::htmltemplate {

// The placeholder for filtered values.
inline constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

// HTML text. Trusted HTML unchanged; otherwise NUL " & ' + < > escaped.
void AppendHTMLEscaped(std::string_view s, Kind k, std::string& out);
// Title and textarea bodies: as HTML text, but trusted HTML keeps its `&` and shows its markup.
void AppendRCDATAEscaped(std::string_view s, Kind k, std::string& out);
// Quoted attribute values: as HTML text; trusted HTML has its tags stripped and keeps its `&`.
void AppendAttrEscaped(std::string_view s, Kind k, std::string& out);
// Unquoted attribute values: also white space, = and ` escaped; the empty text gives the
// placeholder.
void AppendNoSpaceEscaped(std::string_view s, Kind k, std::string& out);
// Attribute names: trusted HTMLAttr unchanged; a plain lower-case alphanumeric name of no
// special type passes lower-cased; anything else gives the placeholder.
void AppendAttrNameFiltered(std::string_view s, Kind k, std::string& out);
// Attribute names in the start tag of an SVG animation: as above, and the names of the value
// attributes (to, from, by, values) give the placeholder too.
void AppendAnimAttrNameFiltered(std::string_view s, Kind k, std::string& out);
// URLs: a scheme other than http, https or mailto gives `#ZgotmplZ`; trusted URL passes.
void AppendURLFiltered(std::string_view s, Kind k, std::string& out);
// Values of SVG animations (to, from, by, values): trusted URL passes; otherwise, when any of
// the `;`-separated values has a scheme other than http, https or mailto, `#ZgotmplZ`; else the
// text unchanged.
void AppendAnimValueFiltered(std::string_view s, Kind k, std::string& out);
// URLs: bytes other than unreserved and reserved characters and valid %xx become %xx.
void AppendURLNormalized(std::string_view s, Kind k, std::string& out);
// URL query or fragment parts: everything but unreserved characters becomes %xx; trusted URL
// is normalised instead.
void AppendURLQueryEscaped(std::string_view s, Kind k, std::string& out);
// srcset values: each candidate's URL checked and normalised, its descriptor checked.
void AppendSrcsetEscaped(std::string_view s, Kind k, std::string& out);
// JavaScript expression positions: the value as JSON (trusted JS unchanged, trusted JSStr
// quoted), padded with spaces when it starts or ends like an identifier.
void AppendJSValueEscaped(const Value& v, std::string& out);
// Inside "..." or '...' in JavaScript; trusted JSStr keeps its backslashes.
void AppendJSStrEscaped(std::string_view s, Kind k, std::string& out);
// Inside `...` in JavaScript.
void AppendJSTmplLitEscaped(std::string_view s, Kind k, std::string& out);
// Inside /.../ in JavaScript; the empty text gives `(?:)`.
void AppendJSRegexpEscaped(std::string_view s, Kind k, std::string& out);
// Inside CSS strings.
void AppendCSSEscaped(std::string_view s, Kind k, std::string& out);
// CSS values outside strings: trusted CSS unchanged; otherwise the decoded value, or the
// placeholder when it could break out of the declaration or names expression/-moz-binding.
void AppendCSSValueFiltered(std::string_view s, Kind k, std::string& out);

// The text content of trusted HTML: tags, comments and script and style bodies removed.
std::string StripTags(std::string_view html);

// The value as JSON text (no padding). Sets `unsupported` to the print form of the first
// non-finite float met, which JSON cannot represent.
void AppendJSON(const Value& v, std::string& out, std::string& unsupported);

// Chain functions.
void HTMLEscaper(const Value& in, std::string& out);
void RCDATAEscaper(const Value& in, std::string& out);
void AttrEscaper(const Value& in, std::string& out);
void NoSpaceEscaper(const Value& in, std::string& out);
void AttrNameFilter(const Value& in, std::string& out);
void AnimAttrNameFilter(const Value& in, std::string& out);
void CommentEscaper(const Value& in, std::string& out);  // writes nothing
void URLFilter(const Value& in, std::string& out);
void AnimValueFilter(const Value& in, std::string& out);
void URLNormalizer(const Value& in, std::string& out);
void URLQueryEscaper(const Value& in, std::string& out);
void SrcsetEscaper(const Value& in, std::string& out);
void JSValueEscaper(const Value& in, std::string& out);
void JSStrEscaper(const Value& in, std::string& out);
void JSTmplLitEscaper(const Value& in, std::string& out);
void JSRegexpEscaper(const Value& in, std::string& out);
void CSSEscaper(const Value& in, std::string& out);
void CSSValueFilter(const Value& in, std::string& out);

// One function doing what the whole chain does, or null when there is none: a chain of one is
// its function; the URL normaliser followed by the attribute escaper, with or without the URL
// filter before them, is done in one pass.
EscapeFn ChainInOnePass(std::span<const EscapeFn> chain);

}  // namespace web::htmltemplate
