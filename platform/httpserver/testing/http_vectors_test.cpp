/*
 * Feeds short texts written in the tests to HttpVectors::Parse and checks what comes out, so
 * neither a server nor the vectors file is needed. The first test follows one text through
 * unescaping, shapes and amendments; the second pairs faulty texts with the exact error and line
 * number.
 */
#include "platform/httpserver/testing/http_vectors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace web::httpserver {
namespace {

TEST(HttpVectors, ReadsBytesShapesAndAmendments) {
  const auto [file, err] = HttpVectors::Parse(
      "# a comment\n"
      "shape page ID TEXT\n"
      "  status 200 OK\n"
      "  field Content-Length: {length}\n"
      "  body {ID}={TEXT}\n"
      "section s\n"
      "case one\n"
      "  at server binary\n"
      "  send A\\r\\n\\x00\\xff\\t\\\\\n"
      "  send \\[3 ab]|\\[0 x]\n"
      "  halfclose\n"
      "  want page 7 two words\\n\n"
      "    version HTTP/1.0\n"
      "    field X-A: 1\n"
      "    head\n"
      "  want page 1 \\x41\n"
      "    nofield content-length\n"
      "  then open\n"
      "case other\n"
      "  at router\n");
  ASSERT_FALSE(err) << err.Text();
  const auto cases = file.Cases("s", "server");
  ASSERT_EQ(cases.size(), 1u);
  const HttpVector& v = cases[0];
  EXPECT_EQ(v.name, "one");
  // The explicit length 7 keeps the NUL byte, which would otherwise end the literal. The second
  // send line adds "ababab|", its zero count adding nothing.
  EXPECT_EQ(v.request, std::string("A\r\n\0\xff\t\\", 7) + "ababab|");
  EXPECT_TRUE(v.halfClose);
  EXPECT_TRUE(v.keptOpen);
  ASSERT_EQ(v.wants.size(), 2u);
  EXPECT_EQ(v.wants[0].version, "HTTP/1.0");
  EXPECT_EQ(v.wants[0].body, "7=two words\n");
  EXPECT_TRUE(v.wants[0].head);
  // The body "7=two words\n" has 12 bytes, and the length is stated although the want is marked
  // head.
  const std::vector<std::pair<std::string, std::string>> fields{{"Content-Length", "12"}, {"X-A", "1"}};
  EXPECT_EQ(v.wants[0].fields, fields);
  EXPECT_EQ(v.wants[1].body, "1=A");
  // The nofield line removes Content-Length although it spells the name in lower case.
  EXPECT_TRUE(v.wants[1].fields.empty());
  EXPECT_EQ(file.Cases("s", "binary").size(), 1u);
  // A section holds for the cases after it until the next section line, so "other" belongs to "s"
  // too.
  EXPECT_EQ(file.Cases("s", "router")[0].name, "other");
  // The body becomes "a=b", hence 3.
  EXPECT_EQ(file.Shape("page", {"a", "b"}).fields, (decltype(fields){{"Content-Length", "3"}}));
}

TEST(HttpVectors, NamesTheLineAtFault) {
  // Blank lines count towards the line number, as the text with a leading newline shows. In "want
  // s 1" the first parameter uses up the line and nothing is left for the second.
  const std::pair<const char*, const char*> cases[] = {
      {"case c\n  send \\q\n", "line 2: unknown escape \\q"},
      {"case c\n  send \\x4\n", "line 2: \\x needs two hexadecimal digits"},
      {"case c\n  send \\[3 ab\n", "line 2: \\[ needs a count, a space, a text and ]"},
      {"\ncase c\n  want nothing\n", "line 3: no shape nothing"},
      {"shape s A B\ncase c\n  want s 1\n", "line 3: shape s takes 2 arguments"},
      {"case c\n  at server client\n", "line 2: unknown level client"},
      {"case c\n  then maybe\n", "line 2: then is open or closed"},
      {"case c\n  status 200 OK\n", "line 2: \"status\" before any want"},
      {"send x\n", "line 1: \"send\" outside a shape or a case"},
      {"shape s\n  send x\n", "line 2: a shape holds answer lines only, not \"send\""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto [file, err] = HttpVectors::Parse(text);
    EXPECT_EQ(err.Text(), std::string("http_vectors.txt ") + want);
  }
}

}  // namespace
}  // namespace web::httpserver
