#pragma once

// The builtin functions templates can call, and the escaping functions of the builtins html,
// urlquery and js in the form of escaper-chain functions.

#include "platform/htmltemplate/value.hpp"

#include <span>
#include <string>
#include <string_view>

namespace web::htmltemplate::internal {

// A builtin: on success sets `out` and returns true; on failure sets `err` (the message after
// "error calling <name>: ") and returns false. The argument count is checked before the call.
using BuiltinFn = bool (*)(std::span<const Value> args, Value& out, std::string& err);

struct Builtin {
  std::string_view name;
  int minArgs;
  int maxArgs;  // -1: no limit
  BuiltinFn fn;  // null for `and` and `or`, which the executor evaluates lazily
};

// The index of the builtin called `name`, or -1.
int LookupBuiltin(std::string_view name);
const Builtin& BuiltinAt(int index);
inline constexpr int kBuiltinAnd = 0;
inline constexpr int kBuiltinOr = 1;

// Appends the arguments joined as print does: a space between two neighbours when neither is a
// text.
void AppendPrintArgs(std::span<const Value> args, std::string& out);

// The builtins html, urlquery and js applied to one value (its print form, trusted kinds
// ignored), usable in an escaper chain.
void HtmlBuiltinEscape(const Value& in, std::string& out);
void UrlqueryBuiltinEscape(const Value& in, std::string& out);
void JsBuiltinEscape(const Value& in, std::string& out);

// The same tables applied to text.
void AppendHtmlBuiltin(std::string_view s, std::string& out);
void AppendUrlqueryBuiltin(std::string_view s, std::string& out);
void AppendJsBuiltin(std::string_view s, std::string& out);

// eq and lt as the comparison builtins define them; false with `err` set on a type error.
bool ValuesEqual(const Value& a, const Value& b, bool& eq, std::string& err);
bool ValuesLess(const Value& a, const Value& b, bool& lt, std::string& err);

}  // namespace web::htmltemplate::internal
