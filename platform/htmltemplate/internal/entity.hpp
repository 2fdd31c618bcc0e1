#pragma once

// Character references of HTML (`&amp;`, `&#39;`, `&#x2F;`, `&nbsp` ...).

#include <cstddef>
#include <string>
#include <string_view>

namespace web::htmltemplate::internal {

// Decodes the character references in `s` the way an HTML parser does in text: numeric
// references (decimal or hexadecimal, `;` optional; zero, surrogates and values past U+10FFFF
// give U+FFFD, 0x80-0x9F the Windows-1252 characters) and named references (the longest known
// name, legacy names also without `;`). Everything else is copied.
std::string UnescapeHTML(std::string_view s);

// The text of the named reference `name` (including its `;` if it has one); false if unknown.
bool LookupEntity(std::string_view name, std::string_view& text);
// The length of the longest reference name.
std::size_t LongestEntityName();

}  // namespace web::htmltemplate::internal
