/*
 * Checks WithHtmlLineBreaks against a table of inputs: a break tag goes in before each line feed,
 * which stays in place, so it lands between the two characters of "\r\n", and a lone "\r" is
 * untouched.
 */
#include "internal/database/articles.hpp"

#include <gtest/gtest.h>

namespace web::database {
namespace {

TEST(WithHtmlLineBreaks, TurnsEveryLineFeedIntoABreakAndKeepsTheRest) {
  struct Case {
    std::string_view content, want;
  };
  const Case cases[] = {
      {"", ""},
      {"no breaks here", "no breaks here"},
      {"one\ntwo", "one<br>\ntwo"},
      {"one\r\ntwo", "one\r<br>\ntwo"},
      {"\n\nend\n", "<br>\n<br>\nend<br>\n"},
      {"lone\rreturn", "lone\rreturn"},
      {"<p>a</p>\n<p>b</p>", "<p>a</p><br>\n<p>b</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(WithHtmlLineBreaks(c.content), c.want);
  }
}

}  // namespace
}  // namespace web::database
