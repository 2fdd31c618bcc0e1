/*
 * Checks how a connection string is built and how the optional password is found through
 * DB_PASSWORD and DB_PASSWORD_FILE. The string tests compare exact text, then parse the result
 * back with pgclient. The password tests share a fixture that clears both variables first, so a
 * test sets what it needs, calls ReadPasswordSetting and compares the value or the error text. One
 * test goes through LoadPasswordSetting and Connect instead.
 */
#include "internal/database/database.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/stat.h>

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
  // Quotes and backslashes are the risky bytes: a lone backslash written unescaped would swallow
  // the closing quote, and a bare quote would end the value early.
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
  // The other fields are compared too, because a password that broke out of its quotes would show
  // up there: "' dbname=other" must leave dbname at "zovazuvado".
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
      // The value is copied into a string before unsetenv, as the pointer from getenv need not
      // stay valid afterwards.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
  }
  void TearDown() override {
    unsetenv("DB_PASSWORD");
    unsetenv("DB_PASSWORD_FILE");
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    // The error_code overload does not throw, so a test that wrote no file, or renamed it away,
    // still tears down quietly.
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }
  // Writes `content` to a path named after the running test and returns that path. A second call
  // in the same test truncates and reuses the same file, so a test that needs several must rename
  // each one first.
  std::string writeFile(const std::string& content) {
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

// The setting's text, or "(none)".
std::string shown(const std::optional<pgclient::Secret>& password) {
  return password ? std::string(password->View()) : "(none)";
}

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
  EXPECT_EQ(shown(password), "from env");
}

TEST_F(PasswordSettingTest, FileLosesExactlyOneTrailingNewline) {
  struct Case {
    std::string content, want;
  };
  // One "\n" is cut and nothing else, so "pw\r\n" keeps its "\r". The last two rows both hold 4096
  // bytes on disk, the largest size accepted.
  const Case cases[] = {{"pw", "pw"},
                        {"pw\n", "pw"},
                        {"pw\n\n", "pw\n"},
                        {"p w '\\\n", "p w '\\"},
                        {"pw\r\n", "pw\r"},
                        {"", ""},
                        {"\n", ""},
                        {std::string(4096, 'p'), std::string(4096, 'p')},
                        {std::string(4095, 'p') + "\n", std::string(4095, 'p')}};
  setenv("DB_PASSWORD", "", 1);  // empty counts as not set
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 16) + " (" + std::to_string(c.content.size()) + " bytes)");
    setenv("DB_PASSWORD_FILE", writeFile(c.content).c_str(), 1);
    const auto [password, err] = ReadPasswordSetting();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(shown(password), c.want);
  }
}

TEST_F(PasswordSettingTest, WhatIsNoSmallRegularFileIsRefusedAtOnce) {
  // A FIFO with no writer would block a plain open for ever, /dev/zero would never end, and
  // a large file would be kept whole.
  const std::string dir = testing::TempDir() + "db_password_kinds";
  std::error_code ec;
  // Leftovers of an aborted run must go first, since mkfifo fails on a path that exists.
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir + "/directory");
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string large = dir + "/large";
  std::filesystem::resize_file(writeFile("x"), 256u << 20);  // sparse
  // Moving the file away frees the path in file_ for the next writeFile.
  std::filesystem::rename(file_, large);
  const std::string overCap = dir + "/over-cap";
  // 4097 bytes: the cap counts the file as stored, so this is refused although cutting the newline
  // would leave 4096.
  writeFile(std::string(4096, 'p') + "\n");
  std::filesystem::rename(file_, overCap);
  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir + "/directory", "is a directory"},
      {large, "larger than 4096 bytes"},
      {overCap, "larger than 4096 bytes"},
      {dir + "/missing", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    setenv("DB_PASSWORD_FILE", c.path.c_str(), 1);
    const auto [password, err] = ReadPasswordSetting();
    EXPECT_EQ(err.Text(), "cannot read the database password file: " + c.reason);
    EXPECT_FALSE(password.has_value());
  }
  std::filesystem::remove_all(dir, ec);
}

TEST_F(PasswordSettingTest, LoadingTheSettingWipesTheVariableFromTheEnvironment) {
  // The process's setting is read once; this test's process has not read it yet.
  setenv("DB_PASSWORD", "from env", 1);
  // Kept from before the load, because getenv no longer finds the entry once the variable is
  // removed.
  char* entry = std::getenv("DB_PASSWORD");
  ASSERT_NE(entry, nullptr);
  LoadPasswordSetting();
  EXPECT_EQ(std::getenv("DB_PASSWORD"), nullptr);
  // "from env" has 8 bytes; taking them by count keeps the zero bytes from ending the string.
  EXPECT_EQ(std::string(entry, 8), std::string(8, '\0')) << "the old value's bytes";
  EXPECT_FALSE(Connect().err) << "the setting was kept";
}

TEST_F(PasswordSettingTest, UnreadableFileIsAnErrorThatDoesNotNameIt) {
  const std::string path = testing::TempDir() + "no_such_dir_h6/secret-name";
  setenv("DB_PASSWORD_FILE", path.c_str(), 1);
  const auto [password, err] = ReadPasswordSetting();
  ASSERT_TRUE(err);
  // The message must say which setting failed, yet leave out the configured path.
  EXPECT_NE(err.Text().find("password file"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("secret-name"), std::string::npos) << err.Text();
  EXPECT_FALSE(password.has_value());
}

}  // namespace
}  // namespace web::database
