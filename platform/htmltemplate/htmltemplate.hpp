#pragma once

// The HTML template engine: a set of named templates loaded from files, analysed once for
// contextual escaping, and rendered by name with page data into any writer.

#include "platform/base/result.hpp"
#include "platform/htmltemplate/set.hpp"
#include "platform/htmltemplate/value.hpp"

#include <concepts>
#include <string_view>

namespace web::htmltemplate {

// Anything output can be written to; Write returns false once the writer can take nothing more.
template <class W>
concept Writer = requires(W& w, std::string_view s) {
  { w.Write(s) } -> std::convertible_to<bool>;
};

// The type-erased form Render uses: `write(ctx, bytes)`.
using WriteFn = bool (*)(void* ctx, std::string_view bytes);

// Renders `name` with `data` through `write`. See Render.
Error RenderTo(const Set& set, std::string_view name, const Value& data, WriteFn write, void* ctx);

// Renders the template `name` of the analysed `set` with `data` into `out`, in chunks of a few
// KiB. Errors: `template "x" is not defined`, `template "" has no body` and a stored escape
// error write nothing; an execution error (or `out` refusing a write) stops rendering and
// what was written stays written.
template <Writer W>
Error Render(const Set& set, std::string_view name, const Value& data, W& out) {
  return RenderTo(
      set, name, data,
      [](void* ctx, std::string_view bytes) -> bool { return static_cast<W*>(ctx)->Write(bytes); },
      &out);
}

}  // namespace web::htmltemplate
