/*
 * Checks that a password survives the trip into the connection string and back, and how the
 * password setting is chosen from two environment variables and a file. The setting tests call
 * ReadPasswordSetting, which looks afresh at each call, and not Connect, which keeps its first
 * answer for the process. They change the environment of the whole process, so the fixture clears
 * both variables before each test and puts the earlier values back.
 */
#include "internal/database/database.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace web::database {
namespace {

TEST(ConnString, HasTheFixedFormAndLeavesOutAMissingPassword) {
  EXPECT_EQ(ConnString("localhost", 5432, "kronara", std::string("secret"), "zovazuvado"),
            "host=localhost port=5432 user=kronara password='secret' dbname=zovazuvado "
            "sslmode=disable");
  EXPECT_EQ(ConnString("localhost", 5432, "kronara", std::nullopt, "zovazuvado"),
            "host=localhost port=5432 user=kronara dbname=zovazuvado sslmode=disable");
}

TEST(ConnString, PasswordReadsBackWholeAndCannotAddKeywords) {
  // The case with a backslash before a quote needs both escaped: with only the quote escaped, the
  // two backslashes would read as one and the quote would end the value early, turning
  // dbname=other into a keyword.
  const std::string passwords[] = {
      "",
      "with blanks  inside ",
      "it's",
      R"(back\slash)",
      R"(\)",
      "' dbname=other",
      R"(\' dbname=other)",
      "x' host=evil.example port=1 user=postgres password='y",
      "Šđžćč Zdravo",
  };
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password);
    const std::string psqlInfo = ConnString("localhost", 5432, "kronara", password, "zovazuvado");
    const auto [config, err] = pgclient::ParseConnString(psqlInfo);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(config.password, password);
    EXPECT_EQ(config.host, "localhost");
    EXPECT_EQ(config.port, 5432);
    EXPECT_EQ(config.user, "kronara");
    EXPECT_EQ(config.dbname, "zovazuvado");
  }
}

// Sets or clears the two variables for one case and restores them afterwards.
class PasswordSettingTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DB_PASSWORD", "DB_PASSWORD_FILE"}) {
      // Copied into strings before unsetenv, since the pointer from getenv may not outlive the
      // change.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
  }
  void TearDown() override {
    // Clearing first removes what the test set when there is no earlier value to restore.
    unsetenv("DB_PASSWORD");
    unsetenv("DB_PASSWORD_FILE");
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    std::error_code ec;
    // With the error code overload a missing file does not throw, as in tests that never call
    // writeFile.
    std::filesystem::remove(file_, ec);
  }
  std::string writeFile(const std::string& content) {
    // The test's name is in the path, so these tests use different files; a second call in one
    // test overwrites the first content.
    file_ = testing::TempDir() + "db_password_" +
            testing::UnitTest::GetInstance()->current_test_info()->name();
    std::FILE* f = std::fopen(file_.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    return file_;
  }

  std::vector<std::pair<std::string, std::string>> saved_;
  std::string file_;
};

TEST_F(PasswordSettingTest, NoneSetGivesNoPassword) {
  const auto [password, err] = ReadPasswordSetting();
  EXPECT_FALSE(err);
  EXPECT_FALSE(password.has_value());
}

TEST_F(PasswordSettingTest, EnvironmentVariableWinsOverTheFile) {
  setenv("DB_PASSWORD", "from env", 1);
  setenv("DB_PASSWORD_FILE", writeFile("from file\n").c_str(), 1);
  const auto [password, err] = ReadPasswordSetting();
  EXPECT_FALSE(err);
  EXPECT_EQ(password, "from env");
}

TEST_F(PasswordSettingTest, FileLosesExactlyOneTrailingNewline) {
  struct Case {
    std::string content, want;
  };
  // With "pw\n\n" one newline stays, and with "pw\r\n" the carriage return does.
  const Case cases[] = {{"pw", "pw"},           {"pw\n", "pw"},     {"pw\n\n", "pw\n"},
                        {"p w '\\\n", "p w '\\"}, {"pw\r\n", "pw\r"}, {"", ""}};
  setenv("DB_PASSWORD", "", 1);  // empty counts as not set
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    setenv("DB_PASSWORD_FILE", writeFile(c.content).c_str(), 1);
    const auto [password, err] = ReadPasswordSetting();
    EXPECT_FALSE(err);
    EXPECT_EQ(password, c.want);
  }
}

TEST_F(PasswordSettingTest, UnreadableFileIsAnErrorThatDoesNotNameIt) {
  // The directory is not expected to exist, so the open fails and the message can be searched for
  // the path.
  const std::string path = testing::TempDir() + "no_such_dir_h6/secret-name";
  setenv("DB_PASSWORD_FILE", path.c_str(), 1);
  const auto [password, err] = ReadPasswordSetting();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("password file"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("secret-name"), std::string::npos) << err.Text();
  EXPECT_FALSE(password.has_value());
}

}  // namespace
}  // namespace web::database
