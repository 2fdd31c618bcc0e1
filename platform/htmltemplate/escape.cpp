#include "platform/htmltemplate/escape.hpp"

namespace web::htmltemplate {

Error EscapeEntry(Set& /*set*/, std::string_view /*name*/) { return {}; }

}  // namespace web::htmltemplate
