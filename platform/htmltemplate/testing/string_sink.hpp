#pragma once

// A writer for Render that keeps every byte it is given, for tests that compare the output.

#include <string>
#include <string_view>

namespace web::htmltemplate {

struct StringSink {
  std::string out;
  bool Write(std::string_view bytes) {
    out.append(bytes);
    return true;
  }
};

}  // namespace web::htmltemplate
