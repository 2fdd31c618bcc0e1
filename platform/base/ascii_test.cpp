#include "platform/base/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

// Every byte against its classes as the C locale sees them: the neighbours of each range
// ('/', ':', '@', '[', '`', '{') and the bytes from 0x80 up, which a signed char makes negative.
TEST(Ascii, ClassesMatchTheCLocaleForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const auto u = static_cast<unsigned char>(b);
    const char c = static_cast<char>(b);
    const bool ascii = b < 0x80;
    EXPECT_EQ(IsDigit(u), ascii && b >= '0' && b <= '9');
    EXPECT_EQ(IsAlpha(c), ascii && ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')));
    EXPECT_EQ(IsAlnum(c), IsDigit(c) || IsAlpha(c));
    const bool hex = ascii && std::string_view("0123456789abcdefABCDEF").find(c) != std::string_view::npos;
    EXPECT_EQ(IsHex(c), hex);
    if (hex) {
      EXPECT_EQ(kLowerHexDigits[HexValue(c)], ToLower(c));
      EXPECT_EQ(HexValue(c), std::stoi(std::string(1, c), nullptr, 16));
    }
    const bool upper = b >= 'A' && b <= 'Z';
    EXPECT_EQ(ToLower(c), upper ? static_cast<char>(b + 32) : c);
  }
  EXPECT_EQ(std::string_view(kUpperHexDigits), "0123456789ABCDEF");
}

TEST(Ascii, CaseInsensitiveCompareFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal, prefix;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true, true},
      {"chunked", "CHUNKED", true, true},
      {"", "", true, true},
      {"host", "hos", false, true},
      {"hos", "host", false, false},
      {"@[`{", "`{@[", false, false},  // | 0x20 would fold these onto each other
      {"\xC3\x89", "\xC3\xA9", false, false},  // É and é: not ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
    EXPECT_EQ(StartsWithIgnoreCase(c.a, c.b), c.prefix);
  }
  EXPECT_EQ(ToLower(std::string_view("MiXeD \xC3\x89 Case")), "mixed \xC3\x89 case");
}

}  // namespace
}  // namespace web
