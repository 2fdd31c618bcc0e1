// Path cleaning and the escaping of a redirect's Location over arbitrary decoded paths.
// Properties: the clean form is rooted and has no empty, "." or ".." element; cleaning it
// again changes nothing; a trailing slash survives exactly when the path had one (and the
// result is not the root); the escaped form holds only the kept bytes and %XX escapes and
// decodes back to the clean path, so the Location names the path the redirect means.

#include "fuzz/check.hpp"
#include "platform/httpserver/internal/head.hpp"
#include "platform/router/router.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {


bool kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

bool upperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void checkClean(std::string_view in, const std::string& clean) {
  FUZZ_CHECK(clean.starts_with('/'));
  // Elements between slashes: none empty (except after a kept trailing slash), none . or ..
  std::string_view rest = std::string_view(clean).substr(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (!rest.empty()) {
    std::size_t i = 0;
    while (i <= rest.size()) {
      std::size_t end = rest.find('/', i);
      if (end == std::string_view::npos) end = rest.size();
      const std::string_view element = rest.substr(i, end - i);
      FUZZ_CHECK(!element.empty() && element != "." && element != "..");
      i = end + 1;
    }
  }
  if (clean != "/") FUZZ_CHECK(clean.ends_with('/') == (!in.empty() && in.back() == '/'));
  FUZZ_CHECK(web::router::CleanPath(clean) == clean);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(bytes), size);
  const std::string clean = web::router::CleanPath(in);
  checkClean(in, clean);

  const std::string escaped = web::router::EscapePath(clean);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const auto c = static_cast<unsigned char>(escaped[i]);
    if (c == '%') {
      FUZZ_CHECK(i + 2 < escaped.size() && upperHex(escaped[i + 1]) && upperHex(escaped[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK(kept(c));
    }
  }
  std::string decoded;
  FUZZ_CHECK(web::httpserver::internal::PercentDecode(escaped, decoded));
  FUZZ_CHECK(decoded == clean);
  return 0;
}
