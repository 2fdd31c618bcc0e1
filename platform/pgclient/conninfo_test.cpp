/*
 * Runs tables of connection strings through ParseConnString and checks the Config or the exact
 * error text that comes back. The accepting table covers defaults, blanks, quoting and escapes,
 * and the rejecting one pins down each message. QuoteValue is tested against literal results and
 * then by feeding its output back through ParseConnString, so the two must agree on the escape
 * rules.
 */
#include "platform/pgclient/pgclient.hpp"

#include <gtest/gtest.h>

namespace web::pgclient {
namespace {

using namespace std::chrono_literals;

// Each expected Config starts from the defaults and names just the fields the string sets, so the
// comparisons also catch a keyword that changes some other field.
TEST(ParseConnString, ReadsKeywordsAndQuoting) {
  struct Case {
    const char* name;
    std::string_view in;
    Config want;
  };
  const Case cases[] = {
      {"the application's form",
       "host=localhost port=5432 user=kronara password='a b' dbname=zovazuvado sslmode=disable",
       {"localhost", "kronara", Secret("a b"), "zovazuvado", "", 5432, 0s}},
      {"empty string keeps defaults", "", {}},
      {"blanks around = and between pairs",
       "  host = db1\t\nport=\n6543  ",
       {.host = "db1", .port = 6543}},
      {"escaped quote and backslash in quotes",
       R"(password='it\'s \\ ok')",
       {.password = Secret(R"(it's \ ok)")}},
      {"escapes outside quotes", R"(password=a\ b\'c)", {.password = Secret("a b'c")}},
      {"empty quoted value", "password='' user=u", {.user = "u"}},
      {"the blank after = is skipped, so the value is the next word",
       "password= user=u",
       {.password = Secret("user=u")}},
      {"later keyword wins", "port=1 port=2", {.port = 2}},
      {"non-ASCII kept as bytes",
       "password='\xc5\xa0\xc4\x91 x'",
       {.password = Secret("\xc5\xa0\xc4\x91 x")}},
      {"timeout and application name",
       "connect_timeout=10 application_name=web",
       {.applicationName = "web", .connectTimeout = 10s}},
      {"timeout of 1 counts as 2", "connect_timeout=1", {.connectTimeout = 2s}},
      {"negative timeout waits forever", "connect_timeout=-5", {.connectTimeout = 0s}},
      {"a trailing backslash is dropped", "user=ab\\", {.user = "ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, err] = ParseConnString(c.in);
    // ASSERT leaves the whole test at the first string that fails to parse, while the EXPECT lines
    // below report every differing field and go on.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got.host, c.want.host);
    EXPECT_EQ(got.port, c.want.port);
    EXPECT_EQ(got.user, c.want.user);
    EXPECT_EQ(got.password.View(), c.want.password.View());
    EXPECT_EQ(got.dbname, c.want.dbname);
    EXPECT_EQ(got.applicationName, c.want.applicationName);
    EXPECT_EQ(got.connectTimeout, c.want.connectTimeout);
  }
}

// Valid but unsupported sslmode values get a different message from unknown ones: require and
// prefer are named as not supported, maybe as invalid.
TEST(ParseConnString, RejectsWhatItCannotHonour) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  // The NUL case passes its length, 8, because a view built from the bare literal would end at the
  // NUL and hold just user=a.
  const Case cases[] = {
      {"hostaddr=127.0.0.1", R"(invalid connection option "hostaddr")"},
      {"host", R"(missing "=" after "host" in connection string)"},
      {"host localhost", R"(missing "=" after "host" in connection string)"},
      {"password='abc", "unterminated quoted string in connection string"},
      {"port=0", R"(invalid port number "0")"},
      {"port=65536", R"(invalid port number "65536")"},
      {"port=54x", R"(invalid port number "54x")"},
      {"sslmode=require", R"(sslmode "require" is not supported: only sslmode=disable is)"},
      {"sslmode=prefer", R"(sslmode "prefer" is not supported: only sslmode=disable is)"},
      {"sslmode=maybe", R"(invalid sslmode value "maybe")"},
      {"connect_timeout=soon", R"(invalid connect_timeout value "soon")"},
      {std::string_view("user=a\0b", 8), "connection string holds a NUL byte"},
      // A misquoted password spills into the following words; they are never shown.
      {"password=my secret=x", "invalid connection option (not shown: it follows the password)"},
      {"password=my secret",
       "missing \"=\" after (not shown: it follows the password) in "
       "connection string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [got, err] = ParseConnString(c.in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(got.host, "localhost");  // a default Config on failure
  }
}

// A quote or backslash gains a backslash and the whole is wrapped in single quotes, so the 4 bytes
// of it's become 7. Other bytes, non-ASCII ones included, pass unchanged.
TEST(QuoteValue, QuotesAndReadsBack) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"with blank", "'with blank'"},
      {"it's", R"('it\'s')"},
      {R"(back\slash)", R"('back\\slash')"},
      {R"(\'')", R"('\\\'\'')"},
      {"\xc5\xa0\xc4\x91 Zdravo", "'\xc5\xa0\xc4\x91 Zdravo'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteValue(c.in), c.want);
    // The quoted value stands between two other pairs: if its closing quote were misread, the
    // value would swallow dbname or spill into it.
    auto [config, err] = ParseConnString("user=u password=" + QuoteValue(c.in) + " dbname=d");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(config.password.View(), c.in);
    EXPECT_EQ(config.dbname, "d");
  }
}

}  // namespace
}  // namespace web::pgclient
