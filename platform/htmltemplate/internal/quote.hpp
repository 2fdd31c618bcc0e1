#pragma once

// Quoting text in double quotes, one routine per purpose: the template language's own string
// constants (printf's %q, the lexer's messages) and the excerpts of template text in escape
// errors.

#include <cstddef>
#include <string>
#include <string_view>

namespace web::htmltemplate::internal {

// Appends `s` as a double-quoted constant with escapes; invalid bytes as \xHH. With asciiOnly,
// every non-ASCII code point is escaped too.
void AppendQuoted(std::string_view s, std::string& out, bool asciiOnly);

// `s` in double quotes for messages, with `"`, `\` and control bytes escaped, cut to at most
// `max` bytes first.
std::string QuoteForMessage(std::string_view s, std::size_t max = std::string_view::npos);

}  // namespace web::htmltemplate::internal
