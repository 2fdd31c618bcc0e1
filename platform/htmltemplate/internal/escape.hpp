#pragma once

#include "platform/base/result.hpp"
#include "platform/htmltemplate/set.hpp"

#include <string_view>

namespace web::htmltemplate::internal {

// Analyses the template `name` of `set` as an entry: fills the escaper chains of its actions
// (and of the derived copies it needs), rewrites its text. Returns the escape error, if any;
// then nothing in the set is changed that rendering could observe.
//
// The analysis works on copies of the parsed templates, which it never changes. A template
// called in HTML text becomes the set's analysed form of that name; one called in any other
// context gets a derived copy, kept apart from the named templates under
// `name + '\0' + context`, and the call is redirected to it. Calling it again for the same
// entry gives the same result.
Error EscapeEntry(Set& set, std::string_view name);

}  // namespace web::htmltemplate::internal
