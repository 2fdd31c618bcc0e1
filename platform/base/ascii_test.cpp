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
    EXPECT_EQ(IsControl(u), b < 0x20 || b == 0x7F);
    EXPECT_EQ(IsBlank(u), b == ' ' || b == '\t');
    EXPECT_EQ(IsSpace(u), std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos);
    const bool upper = b >= 'A' && b <= 'Z';
    EXPECT_EQ(ToLower(c), upper ? static_cast<char>(b + 32) : c);
  }
  EXPECT_EQ(std::string_view(kUpperHexDigits), "0123456789ABCDEF");
}

TEST(Ascii, CaseInsensitiveCompareFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal, prefix, less;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true, true, false},
      {"chunked", "CHUNKED", true, true, false},
      {"", "", true, true, false},
      {"host", "hos", false, true, false},
      {"hos", "host", false, false, true},
      {"Date", "connection", false, false, false},
      {"@[`{", "`{@[", false, false, true},  // | 0x20 would fold these onto each other
      {"_", "a", false, false, true},        // '_' sorts before the letters once they are folded
      {"\xC3\x89", "\xC3\xA9", false, false, true},  // É and é: not ASCII
      {"\xC3", "z", false, false, false},          // bytes from 0x80 up sort after ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
    EXPECT_EQ(StartsWithIgnoreCase(c.a, c.b), c.prefix);
    EXPECT_EQ(LessIgnoreCase(c.a, c.b), c.less);
  }
  EXPECT_EQ(ToLower(std::string_view("MiXeD \xC3\x89 Case")), "mixed \xC3\x89 case");
}

}  // namespace
}  // namespace web
