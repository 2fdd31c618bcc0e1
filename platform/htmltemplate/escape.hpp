#pragma once

#include "platform/base/result.hpp"
#include "platform/htmltemplate/set.hpp"

#include <string_view>

namespace web::htmltemplate {

// Analyses the template `name` of `set` as an entry: fills the escaper chains of its actions
// (and of the derived copies it needs), rewrites its text. Returns the escape error, if any.
Error EscapeEntry(Set& set, std::string_view name);

}  // namespace web::htmltemplate
