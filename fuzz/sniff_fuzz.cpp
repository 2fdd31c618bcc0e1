// Media-type sniffing of response bodies. Properties: the answer is one of the known types,
// depends on the first 512 bytes only, and is the same for the same bytes.

#include "fuzz/check.hpp"
#include "platform/httpserver/internal/sniff.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const std::string_view type = web::httpserver::internal::SniffMediaType(data);
  FUZZ_CHECK(!type.empty() && type.find_first_of("\r\n") == std::string_view::npos);
  FUZZ_CHECK(type.find('/') != std::string_view::npos);
  FUZZ_CHECK(web::httpserver::internal::SniffMediaType(data.substr(0, 512)) == type);
  return 0;
}
