/*
 * Tests template loading and rendering, and the parsing of article ids. The fixture moves each
 * test into its own empty directory, because GetTemplates looks in paths relative to the working
 * directory. A test writes files, calls load() to fill templates_ and capture the printed lines,
 * then calls render(), which sends the output through an in-memory writer.
 */
#include "internal/server/pages.hpp"
#include "internal/server/server.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace web::server {
namespace {

namespace fs = std::filesystem;

// A response writer that keeps everything in memory.
class MemoryWriter : public httpserver::ResponseWriter {
 public:
  httpserver::Header& Headers() override { return header_; }
  // The first status stays; later calls change nothing. A Write with no status set before it fixes
  // 200.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    body += bytes;
    return true;
  }
  bool Committed() const override { return status_ != 0; }
  int status() const { return status_; }
  std::string body;

 private:
  httpserver::Header header_;
  int status_ = 0;
};

// Runs each test in a fresh working directory holding web/tpl and web/data as the test writes them.
class TemplateSetTest : public ::testing::Test {
 protected:
  // Process id and test name keep test processes that run side by side out of each other's
  // directories.
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("web-server-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so the process is not left in a working directory
    // that is gone.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Static, so that the captureless lambdas in the failure cases, which convert to plain function
  // pointers, can call it.
  static void write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // Loads the set into `templates_`, returning what it printed.
  std::string load() {
    ::testing::internal::CaptureStdout();
    templates_ = GetTemplates();
    return ::testing::internal::GetCapturedStdout();
  }
  // Returns the page, or the error's text in its place; pass `err` to tell the two apart.
  std::string render(const std::string& name, Error* err = nullptr) const {
    MemoryWriter wr;
    const htmltemplate::Data data{{"title", htmltemplate::Value::Text("Pocetna")}};
    Error renderErr = RenderTemplate(templates_, name, htmltemplate::Value(data), wr);
    if (err) *err = renderErr;
    return renderErr ? renderErr.Text() : wr.body;
  }

  Templates templates_;

 private:
  fs::path old_, dir_;
};

// "b" is written before "a", so the expected order has to come from sorting and not from creation.
TEST_F(TemplateSetTest, ListsMatchingFilesByNameWithTwoBlanks) {
  write("web/tpl/b.html", "b");
  write("web/tpl/a.html", "a");
  write("web/tpl/notes.txt", "not a template");
  EXPECT_EQ(load(), "Template found:  web/tpl/a.html\nTemplate found:  web/tpl/b.html\n");
  ASSERT_NE(templates_.set, nullptr);
  EXPECT_EQ(render("a.html"), "a");
}

// The suffix match respects case, and the bare name ".html" is exactly the five bytes it needs.
TEST_F(TemplateSetTest, SuffixIsExactAndFiveBytesSuffice) {
  write("web/tpl/x.HTML", "upper");
  write("web/tpl/.html", "dot");
  write("web/data/z.htm", "short");
  EXPECT_EQ(load(), "Template found:  web/tpl/.html\n");
  EXPECT_EQ(render(".html"), "dot");
}

// The names would sort the other way round, a.html before z.html, which shows that directory order
// comes before name order.
TEST_F(TemplateSetTest, TplComesFirstAndDataWins) {
  write("web/tpl/z.html",
        R"({{define "homeHTML"}}<h1>{{.title}}</h1>{{template "footer" .}}{{end}})"
        R"({{define "footer"}}<footer>stari</footer>{{end}})");
  write("web/data/a.html",
        "{{define \"footer\"}}<footer>novi</footer>{{end}}"
        "{{define \"homeHTML\"}}\n  {{/* prazno */}}\n{{end}}");
  EXPECT_EQ(load(), "Template found:  web/tpl/z.html\nTemplate found:  web/data/a.html\n");
  // The empty later homeHTML does not replace; the later footer does.
  EXPECT_EQ(render("homeHTML"), "<h1>Pocetna</h1><footer>novi</footer>");
}

TEST_F(TemplateSetTest, FailedLoadsLeaveNoSetAndTheCauseForRendering) {
  struct Case {
    const char* name;
    void (*prepare)();
    std::string want;
  };
  const Case cases[] = {
      {"no file", [] {}, "template: no template set: no file matched in ./web/tpl or ./web/data"},
      {"directory named like a template",
       [] {
         write("web/tpl/a.html", "a");
         fs::create_directories("web/tpl/x.html");
       },
       "template: no template set: read web/tpl/x.html: is a directory"},
      {"fifo is not read",
       [] {
         fs::create_directories("web/tpl");
         ASSERT_EQ(::mkfifo("web/tpl/pipe.html", 0600), 0);
       },
       "template: no template set: read web/tpl/pipe.html: not a regular file"},
      {"parse error names the file",
       [] { write("web/tpl/bad.html", "{{if}}"); },
       "template: no template set: template: bad.html:1: missing value for if"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one working directory, so files of the case before would otherwise be loaded
    // again.
    fs::remove_all("web");
    c.prepare();
    load();
    EXPECT_EQ(templates_.set, nullptr);
    Error err;
    EXPECT_EQ(render("homeHTML", &err), c.want);
    EXPECT_TRUE(err);
  }
}

TEST(ArticleID, ReadsSignedDecimalOrMinusOne) {
  struct Case {
    const char* digits;
    std::int64_t want;
  };
  // The limit is the value, not the length: 09223372036854775807 has 20 characters and fits, while
  // 9223372036854775808 has 19 and is one too many.
  const Case cases[] = {
      {"12", 12},
      {"007", 7},
      {"0", 0},
      {"2147483648", 2147483648},
      {"9223372036854775807", INT64_MAX},
      {"09223372036854775807", INT64_MAX},
      {"9223372036854775808", -1},
      {"99999999999999999999", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    EXPECT_EQ(ArticleIDFromVar(c.digits), c.want);
  }
}

}  // namespace
}  // namespace web::server
