#pragma once

#include "platform/base/result.hpp"
#include "platform/htmltemplate/set.hpp"

#include <string_view>

namespace web::htmltemplate {

// Analyses the template `name` of `set` as an entry: fills the escaper chains of its actions
// (and of the derived copies it needs), rewrites its text. Returns the escape error, if any;
// then nothing in the set is changed that rendering could observe.
//
// A template called in HTML text is analysed in place; one called in any other context gets a
// derived copy, added to the set under `name + '\0' + context`, and the call is redirected to
// it. The first time a template is analysed an untouched copy of it is kept under
// `'\0' + name`, so later entries start from the original text. Names holding a NUL byte are
// these copies: as entries they are left alone, and calls to them are unknown templates.
// Calling it again for the same entry gives the same result.
Error EscapeEntry(Set& set, std::string_view name);

}  // namespace web::htmltemplate
