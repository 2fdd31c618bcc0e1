// Against the tests' PostgreSQL server, named by PGTEST_HOST, PGTEST_PORT, PGTEST_DBNAME and
// PGTEST_SECRETS (a directory with one password file per role). The fixture inserts its own
// rows, with numbers far above the demo data, and removes them afterwards.

#include "internal/database/articles.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace web::database {
namespace {

using namespace std::chrono;

// Exercises the article day listing, the single-article lookup and the database handle against a
// real PostgreSQL server. Before each test the fixture finds the server through the environment,
// opens its own admin connection and inserts a fixed set of rows; afterwards it deletes them. The
// tests open a separate Store, whose settings can be varied, and drive its coroutines through the
// fixture's run(), which blocks until the task is done. Expected results are written as offsets
// from kBase, so they depend on the rows built in fixtureRows(). Because the clean-up deletes
// every article from kBase up, two runs at once on one database would remove each other's rows.
struct TestServer {
  std::string host;
  int port = 0;
  std::string dbname;
  std::string secrets;

  // The password of `role`, or nullopt when the directory has no file for it.
  std::optional<std::string> password(const std::string& role) const {
    // The whole file is the password, a trailing newline included. An empty file gives an empty
    // password, not nullopt.
    std::ifstream in(secrets + "/" + role, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Needs all four variables; one missing gives nullopt, which SetUp turns into a failure. A port
// that is not a number becomes 0 through atoi.
std::optional<TestServer> testServer() {
  const char* host = std::getenv("PGTEST_HOST");
  const char* port = std::getenv("PGTEST_PORT");
  const char* dbname = std::getenv("PGTEST_DBNAME");
  const char* secrets = std::getenv("PGTEST_SECRETS");
  if (!host || !port || !dbname || !secrets) return std::nullopt;
  return TestServer{host, std::atoi(port), dbname, secrets};
}

// kBase + n has to stay at or below 2147483647, the end of the id column's range that the lookup
// test counts on.
constexpr std::int64_t kBase = 1'900'000'000;  // the fixture's article numbers start here

// A nullopt in an optional member is inserted as NULL.
struct Row {
  std::int64_t id;
  std::optional<std::string> title, content, slug, url;
  std::optional<std::int64_t> sourceId;
  std::optional<std::string> createdAt;  // read by the server in its own zone setting
};

// Builds a complete row whose texts follow from its number: row(5, ...) has id 1900000005, title
// "Naslov 5" and slug "naslov-5", which the lookup tests rebuild from the number. The default
// content has 19 characters, enough to pass the listing's length limit.
Row row(std::int64_t n, std::string createdAt, std::string content = "Dovoljno dug tekst.") {
  return Row{kBase + n,
             "Naslov " + std::to_string(n),
             std::move(content),
             "naslov-" + std::to_string(n),
             "https://portal.example.org/" + std::to_string(n),
             3,
             std::move(createdAt)};
}

std::vector<Row> fixtureRows() {
  std::vector<Row> rows = {
      // 2001-03-15, the listed day
      row(1, "2001-03-15 00:00:00"),         // exactly midnight at its start: out
      row(2, "2001-03-16 00:00:00"),         // exactly midnight at the next day's start: out
      row(3, "2001-03-15 00:00:00.000001"),  // in
      row(4, "2001-03-15 23:59:59.999999"),  // in
      row(5, "2001-03-15 12:00:00", "0123456789"),   // 10 characters: out
      row(6, "2001-03-15 12:00:00", "0123456789A"),  // 11 characters: in
      row(7, "2001-03-15 12:00:00", "žžžžžžžžžž"),   // 10 characters in 20 bytes: out
      Row{kBase + 8, "Vijest dana", "Prvi red\r\nDrugi red\n", "vijest-dana",
          "https://klix.example/vijest-dana", 1, "2001-03-15 01:02:03"},  // in
      Row{kBase + 9, "Zena", "Sport.\nRezultati.", "žena-i-sport", "https://s.example/z", 2,
          "2001-03-14 10:20:30+00"},  // the day before
      // 2001-04-10: a NULL after a good row
      row(20, "2001-04-10 10:00:00"),
      row(21, "2001-04-10 11:00:00"),
      // no listed day: NULL in each column kind
      row(30, "2001-06-01 10:00:00"),
      row(31, "2001-06-01 10:00:00"),
      row(32, "2001-06-01 10:00:00"),
  };
  // These are positions in the vector, not article numbers: articles 1 to 9 take 0 to 8, so 20 is
  // at 9, 21 at 10 and 30 to 32 at 11 to 13. A row added further up shifts them, and the NULLs
  // would land in other articles.
  rows[9].title = std::nullopt;       // 20
  rows[11].content = std::nullopt;    // 30
  rows[12].sourceId = std::nullopt;   // 31
  rows[13].createdAt = std::nullopt;  // 32
  return rows;
}

class ArticlesPgTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::optional<TestServer> server = testServer();
    // A fatal failure here ends SetUp and skips the test body, but gtest still calls TearDown.
    ASSERT_TRUE(server) << "PGTEST_HOST, PGTEST_PORT, PGTEST_DBNAME and PGTEST_SECRETS must "
                           "name the tests' database (scripts/testdb start)";
    server_ = *server;
    password_ = server_.password("kronara");
    ASSERT_TRUE(password_) << "no password file for kronara in " << server_.secrets;
    pgclient::Config config;
    config.host = server_.host;
    config.port = static_cast<std::uint16_t>(server_.port);
    config.user = "kronara";
    config.password = *password_;
    config.dbname = server_.dbname;
    auto [conn, connectErr] = run(pgclient::Connection::Connect(config));
    ASSERT_FALSE(connectErr) << connectErr.Text();
    admin_ = std::move(conn);
    // Clears what a run that never reached TearDown left behind, so that the listings see only the
    // rows inserted next.
    exec("delete from articles where id >= $1", {std::to_string(kBase)});
    for (const Row& r : fixtureRows()) insert(r);
  }

  void TearDown() override {
    // The connection is not open when SetUp stopped early; a delete would then only add a second
    // failure to the real one.
    if (admin_.IsOpen()) exec("delete from articles where id >= $1", {std::to_string(kBase)});
    admin_.Close();
  }

  // Runs `task` on the fixture's executor to completion.
  template <class T>
  T run(Task<T> task) {
    // Filled by the completion handler, since the result arrives while io_.run() is executing.
    // Locals the task refers to stay alive, because this function returns only after the task has
    // ended.
    std::optional<T> out;
    // An io_context that ran out of work stays stopped, and its next run() would return at once.
    // Without the restart the second task of a test would not run and `out` would be empty when
    // dereferenced below.
    io_.restart();
    boost::asio::co_spawn(io_, std::move(task), [&out](std::exception_ptr e, T value) {
      // co_spawn passes a default-constructed value along with an exception, so `out` is set in
      // this case too and the test fails without dereferencing an empty optional.
      if (e) ADD_FAILURE() << "the coroutine threw";
      out = std::move(value);
    });
    io_.run();
    return std::move(*out);
  }

  pgclient::Rows exec(std::string_view sql, std::vector<std::optional<std::string>> args) {
    std::vector<pgclient::Param> params;
    // The parameters view the texts in `args`, which is held by value here and so outlives the
    // query. nullopt becomes a NULL parameter.
    for (const auto& a : args) params.push_back(a ? pgclient::Param{*a} : pgclient::Param{{}, 0, true});
    auto [rows, err] = run(admin_.Query(sql, params));
    // Non-fatal, because gtest's ASSERT macros work only in functions returning void. The caller
    // gets a Rows even after a failure.
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return std::move(rows);
  }

  void insert(const Row& r) {
    auto text = [](const std::optional<std::int64_t>& v) {
      return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
    };
    // All values travel as text, and the server converts them to the column types. The arguments
    // must keep the order of the column list.
    exec("insert into articles (id, title, content, slug, original_url, source_id, created_at) "
         "values ($1, $2, $3, $4, $5, $6, $7)",
         {std::to_string(r.id), r.title, r.content, r.slug, r.url, text(r.sourceId), r.createdAt});
  }

  // Port 0 and an empty dbname select the test server's own values, while a nullopt password
  // really means none. Wrong values pass the check below, since ConnectWith does not connect; they
  // show at the first statement.
  Store store(std::optional<std::string> password, int port = 0, std::string dbname = {}) {
    auto [s, err] = ConnectWith(server_.host, port ? port : server_.port, "kronara", password,
                                dbname.empty() ? server_.dbname : dbname);
    EXPECT_FALSE(err) << err.Text();
    return std::move(s);
  }
  Store store() { return store(password_); }

  std::vector<std::int64_t> listedIds(const std::vector<model::DisplayArticle>& articles) {
    std::vector<std::int64_t> ids;
    for (const auto& a : articles) ids.push_back(a.ID - kBase);
    return ids;
  }

  // Asks through the admin connection, so the answer does not depend on the Store whose backend is
  // being watched.
  bool backendAlive(std::int64_t pid) {
    pgclient::Rows rows =
        exec("select count(*) from pg_stat_activity where pid = $1", {std::to_string(pid)});
    // Unless Scan writes a count, -1 makes the backend look alive, so a failed query cannot pass
    // for a closed connection.
    std::int64_t n = -1;
    EXPECT_TRUE(rows.Next());
    EXPECT_FALSE(rows.Scan(n));
    return n != 0;
  }

  // Declared before admin_ and therefore destroyed after it, as that connection was opened on this
  // context.
  boost::asio::io_context io_;
  TestServer server_;
  std::optional<std::string> password_;
  pgclient::Connection admin_;
};

// A day at noon UTC in the given zone; only its calendar date matters.
model::Time dayOf(sys_days date, seconds offset = 0s) { return model::Time{date + 12h - offset, offset}; }

// Rows 1 and 2 lie exactly on the two bounds and stay out, while 3 and 4, one microsecond inside
// them, are listed. Rows 5 and 7 have exactly 10 characters and are dropped, so the limit counts
// characters, not bytes, and must be exceeded. The highest number comes first: 8, 6, 4, 3.
TEST_F(ArticlesPgTest, DayListingKeepsStrictBoundsLengthAndIdOrder) {
  Store s = store();
  // The zone of the given time picks the date: 23:30 at -5h is still 15 March.
  const model::Time days[] = {dayOf(sys_days{2001y / 3 / 15}),
                              model::Time{sys_days{2001y / 3 / 16} + 4h + 30min, -5h}};
  for (const model::Time& day : days) {
    auto [articles, err] = run(ArticlesForDay(s, day));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(listedIds(articles), (std::vector<std::int64_t>{8, 6, 4, 3}));
  }
}

TEST_F(ArticlesPgTest, DayListingMapsColumnsAndKeepsContentUnchanged) {
  Store s = store();
  auto [articles, err] = run(ArticlesForDay(s, dayOf(sys_days{2001y / 3 / 15})));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(articles.empty());
  // Article 8, as the listing starts with the highest number.
  const model::DisplayArticle& a = articles.front();
  EXPECT_EQ(a.ID, kBase + 8);
  EXPECT_EQ(a.Title, "Vijest dana");
  EXPECT_EQ(a.Content.Text(), "Prvi red\r\nDrugi red\n");
  EXPECT_EQ(a.Slug, "vijest-dana");
  EXPECT_EQ(a.OriginalUrl, "https://klix.example/vijest-dana");
  EXPECT_EQ(a.SourceId, 1);
  EXPECT_EQ(a.SourceName, "klix");
  EXPECT_EQ(WallSeconds(a.CreatedAt), local_days{2001y / 3 / 15} + 1h + 2min + 3s);  // server's zone
  // The month comes first: 15 March is written 03.15.
  EXPECT_EQ(a.FormatedCreatedAt, "03.15.2001. 01:02:03");
}

TEST_F(ArticlesPgTest, DayListingOfAnEmptyDayIsEmptyAndNoError) {
  Store s = store();
  auto [articles, err] = run(ArticlesForDay(s, dayOf(sys_days{2001y / 3 / 17})));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(articles.empty());
}

// The listing reads 21 first and then meets the NULL title of 20, so the caller gets an error and
// a non-empty list together.
TEST_F(ArticlesPgTest, DayListingReturnsTheRowsReadBeforeANull) {
  Store s = store();
  auto [articles, err] = run(ArticlesForDay(s, dayOf(sys_days{2001y / 4 / 10})));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("NULL"), std::string::npos) << err.Text();
  EXPECT_EQ(listedIds(articles), (std::vector<std::int64_t>{21}));
}

TEST_F(ArticlesPgTest, LookupFindsNumberAndSlugAndConvertsLineBreaks) {
  Store s = store();
  auto [a, err] = run(ArticleByID(s, kBase + 8, "vijest-dana"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(a.ID, kBase + 8);
  EXPECT_EQ(a.Title, "Vijest dana");
  // Each \n becomes <br>\n and the \r before it stays where it was, unlike in the day listing,
  // which returns the stored text.
  EXPECT_EQ(a.Content.Text(), "Prvi red\r<br>\nDrugi red<br>\n");
  EXPECT_EQ(a.Slug, "vijest-dana");
  EXPECT_EQ(a.SourceName, "klix");
  EXPECT_EQ(a.FormatedCreatedAt, "03.15.2001. 01:02:03");  // an older article: the date form

  auto [z, zErr] = run(ArticleByID(s, kBase + 9, "žena-i-sport"));
  ASSERT_FALSE(zErr) << zErr.Text();
  EXPECT_EQ(z.Content.Text(), "Sport.<br>\nRezultati.");
  // This row was inserted with an explicit +00, so the instant can be compared directly, whatever
  // zone the server uses.
  EXPECT_EQ(z.CreatedAt.sec, sys_days{2001y / 3 / 14} + 10h + 20min + 30s);
  EXPECT_EQ(z.SourceName, "srpskainfo");

  auto [shortOne, shortErr] = run(ArticleByID(s, kBase + 5, "naslov-5"));
  EXPECT_FALSE(shortErr) << shortErr.Text();  // left out of the day listing, found here
  EXPECT_EQ(shortOne.Content.Text(), "0123456789");
}

TEST_F(ArticlesPgTest, LookupWithoutAMatchIsNoRowsWithTheEmptyRecord) {
  Store s = store();
  struct Case {
    std::int64_t id;
    std::string slug;
  };
  // Number and slug must match in the same row, and the slug's case counts. 2147483648 is 2^31,
  // one more than a 32-bit signed integer holds.
  const Case cases[] = {
      {kBase + 8, "wrong-slug"},
      {kBase + 8, "naslov-6"},  // the slug of another article
      {kBase + 8, "Vijest-dana"},
      {2147483648, "naslov-1"},  // beyond the column's range: nothing, not an error
      {9223372036854775807, "naslov-1"},
      {-1, "naslov-1"},
      {0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "/" + c.slug);
    auto [a, err] = run(ArticleByID(s, c.id, c.slug));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), kErrNoRows);
    EXPECT_EQ(a.ID, 0);
    EXPECT_TRUE(a.Title.empty());
  }
}

// The four rows have their NULL in the title, content, source_id and created_at respectively. The
// row exists, so the error must differ from kErrNoRows, and none of the columns that could be read
// are handed out.
TEST_F(ArticlesPgTest, LookupOfARowWithANullIsTheClientsErrorAndTheEmptyRecord) {
  Store s = store();
  for (const int n : {20, 30, 31, 32}) {
    SCOPED_TRACE(n);
    auto [a, err] = run(ArticleByID(s, kBase + n, "naslov-" + std::to_string(n)));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text(), kErrNoRows);
    EXPECT_NE(err.Text().find("NULL"), std::string::npos) << err.Text();
    EXPECT_EQ(a.ID, 0);
  }
}

TEST_F(ArticlesPgTest, ArticlesOfTensAndHundredsOfMebibytesAreReadWhole) {
  // Made by the server, so that neither the test nor its statement carries them: 70 MiB
  // ending in a line break on a listed day, and 300 MiB in one line.
  constexpr std::size_t kLarge = 70u << 20;
  // `content` is an SQL expression pasted into the statement, not a parameter, so that the server
  // evaluates it. The lambda hides the fixture's insert() in this test.
  const auto insert = [this](std::int64_t n, std::string content, std::string createdAt) {
    exec("insert into articles (id, title, content, slug, original_url, source_id, created_at) "
         "values ($1, 'Naslov', " + content + ", 'velik', 'https://v.example/', 1, $2)",
         {std::to_string(kBase + n), std::move(createdAt)});
  };
  // 73,400,319 times x plus one line break make exactly kLarge, 73,400,320 bytes.
  insert(40, "repeat('x', " + std::to_string(kLarge - 1) + ") || E'\\n'", "2001-09-01 10:00:00");
  // One handle serves all the reads below. Together they take about 70 + 70 + 300 = 440 MiB, which
  // fits the default limit of 1 GiB even if nothing is given back before the handle ends.
  Store s = store();
  {
    auto [articles, err] = run(ArticlesForDay(s, dayOf(sys_days{2001y / 9 / 1})));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(listedIds(articles), (std::vector<std::int64_t>{40}));
    const std::string& content = articles[0].Content.Text();
    EXPECT_EQ(content.size(), kLarge);
    EXPECT_EQ(content.find_first_not_of('x'), kLarge - 1);
  }
  {
    auto [a, err] = run(ArticleByID(s, kBase + 40, "velik"));
    ASSERT_FALSE(err) << err.Text();
    // The single line break grows from \n to <br>\n, four bytes more.
    EXPECT_EQ(a.Content.Text().size(), kLarge + 4);
    EXPECT_TRUE(a.Content.Text().ends_with("xx<br>\n"));
  }
#ifndef __SANITIZE_THREAD__
  // ThreadSanitizer's shadow of this one would take gigabytes; the 70 MiB one takes the same
  // path through the client.
  constexpr std::size_t kHuge = 300u << 20;
  insert(41, "repeat('y', " + std::to_string(kHuge) + ")", "2001-09-02 10:00:00");
  auto [a, err] = run(ArticleByID(s, kBase + 41, "velik"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(a.Content.Text().size(), kHuge);
  EXPECT_EQ(a.Content.Text().find_first_not_of('y'), std::string::npos);
  EXPECT_EQ(a.Title, "Naslov");
#endif
}

TEST_F(ArticlesPgTest, RowsPastTheRequestsBudgetFailItsStatementAndTheBytesGoBack) {
  // The budget is shared by the whole process, so the test compares with this starting value
  // instead of zero.
  const std::size_t before = RowBytes().InUse();
  {
    Store s = store();
    // The day's four rows take a few hundred bytes each.
    s.LimitRowBytes(1000);
    // The limit had to be set before this call: LimitRowBytes replaces the lease, and a statement
    // keeps the one it was prepared with.
    auto [articles, err] = run(ArticlesForDay(s, dayOf(sys_days{2001y / 3 / 15})));
    EXPECT_EQ(err.Text(), "the rows of this page take more than 1000 bytes");
    EXPECT_LT(articles.size(), 4u);
    EXPECT_GT(RowBytes().InUse(), before);  // held with the rows read, until the handle ends
    // The new connection draws on the same lease, which still counts the bytes of the listing, so
    // even this one row goes past the limit.
    auto [a, lookupErr] = run(ArticleByID(s, kBase + 8, "vijest-dana"));  // connects anew
    EXPECT_EQ(lookupErr.Text(), "the rows of this page take more than 1000 bytes");
  }
  EXPECT_EQ(RowBytes().InUse(), before);
  // A new handle gets its own lease with the default limit, so the earlier failure does not carry
  // over.
  Store s = store();
  auto [articles, err] = run(ArticlesForDay(s, dayOf(sys_days{2001y / 3 / 15})));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(articles.size(), 4u);
}

// Binding to port 0 lets the system pick a free port. The acceptor closes on return, which leaves
// that port without a listener.
int unusedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

TEST_F(ArticlesPgTest, ConnectionFailuresArriveWithTheFirstStatement) {
  struct Case {
    const char* name;
    std::optional<std::string> password;
    int port;
    std::string dbname;
    std::string want;  // part of the error text
  };
  // The blanks, quote and backslash also test the quoting in the connection string: badly quoted,
  // they would break its parsing instead of reaching the server as a wrong password.
  const std::string wrongPassword = "not the password ' \\";
  const Case cases[] = {
      {"nothing listens", password_, unusedPort(), "", "connect"},
      {"wrong password", wrongPassword, 0, "", "password authentication failed"},
      {"no password", std::nullopt, 0, "", "password"},
      {"no such database", password_, 0, "zovazuvado_missing", "zovazuvado_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s = store(c.password, c.port, c.dbname);  // opening the handle makes no connection
    auto [articles, listErr] = run(ArticlesForDay(s, dayOf(sys_days{2001y / 3 / 15})));
    ASSERT_TRUE(listErr);
    EXPECT_NE(listErr.Text().find(c.want), std::string::npos) << listErr.Text();
    EXPECT_TRUE(articles.empty());
    // The failed listing left the handle without a connection, so this call tries to connect again
    // and reports its own failure. It must not look like a missing article, hence the check
    // against kErrNoRows.
    auto [a, lookupErr] = run(ArticleByID(s, kBase + 8, "vijest-dana"));
    ASSERT_TRUE(lookupErr);
    EXPECT_NE(lookupErr.Text(), kErrNoRows);
    EXPECT_EQ(a.ID, 0);
    for (const std::string& text : {listErr.Text(), lookupErr.Text()}) {
      EXPECT_EQ(text.find(*password_), std::string::npos) << "password shown";
      EXPECT_EQ(text.find(wrongPassword), std::string::npos) << "password shown";
    }
  }
}

TEST_F(ArticlesPgTest, APasswordWithBlanksReachesTheServerWhole) {
  // A role of the test server whose password has blanks and non-ASCII letters.
  const std::optional<std::string> password = server_.password("pgc_utf8");
  ASSERT_TRUE(password) << "no password file for pgc_utf8 in " << server_.secrets;
  // Guards the premise: with no blank in the password the test would pass without showing anything
  // about quoting.
  ASSERT_NE(password->find(' '), std::string::npos);
  auto [s, err] = ConnectWith(server_.host, server_.port, "pgc_utf8", password, server_.dbname);
  ASSERT_FALSE(err);
  // Prepare is enough, because it connects and logs in; the statement itself is not run.
  auto [stmt, prepareErr] = run(s.Prepare("select current_user"));
  ASSERT_FALSE(prepareErr) << prepareErr.Text();
}

TEST_F(ArticlesPgTest, ClosingTheHandleEndsItsConnection) {
  for (const bool explicitClose : {true, false}) {
    SCOPED_TRACE(explicitClose ? "Close()" : "destructor");
    std::int64_t pid = 0;
    // Declared outside the block to outlive the Store. It shares the connection object, so the
    // test shows that a remaining statement does not keep the session open, whether the handle is
    // closed explicitly or destroyed.
    Statement stmt;
    {
      Store s = store();
      auto [pidStmt, prepareErr] = run(s.Prepare("select pg_backend_pid()"));
      ASSERT_FALSE(prepareErr) << prepareErr.Text();
      auto [rows, queryErr] = run(pidStmt.Query({}));
      ASSERT_FALSE(queryErr) << queryErr.Text();
      ASSERT_TRUE(rows.Next());
      ASSERT_FALSE(rows.Scan(pid));
      // Both queries run on the handle's one connection.
      auto [articles, listErr] = run(ArticlesForDay(s, dayOf(sys_days{2001y / 3 / 15})));
      ASSERT_FALSE(listErr) << listErr.Text();
      auto [a, lookupErr] = run(ArticleByID(s, kBase + 8, "vijest-dana"));
      ASSERT_FALSE(lookupErr) << lookupErr.Text();
      // Had the listing or the lookup replaced the connection, the first backend would be on its
      // way out here.
      ASSERT_TRUE(backendAlive(pid));
      stmt = std::move(pidStmt);
      if (explicitClose) s.Close();
    }
    // The server notices the closed connection a little later, so the check polls every 20 ms for
    // up to 5 seconds.
    const auto deadline = steady_clock::now() + 5s;
    while (backendAlive(pid) && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(backendAlive(pid)) << "backend " << pid << " still connected";
    auto [rows, afterCloseErr] = run(stmt.Query({}));
    EXPECT_TRUE(afterCloseErr) << "a statement of a closed handle ran";
  }
}

// Connect reads the password setting once per process and keeps it, so DB_PASSWORD has to be set
// before the first call. The other tests use ConnectWith, which does not touch that setting.
TEST_F(ArticlesPgTest, ConnectReachesTheSiteDatabaseWithThePasswordSetting) {
  // The fixed values: kronara on localhost:5432, database zovazuvado.
  setenv("DB_PASSWORD", password_->c_str(), 1);
  auto [s, connectErr] = Connect();
  ASSERT_FALSE(connectErr) << connectErr.Text();
  // The row was inserted through the PGTEST_ settings, so it is found only when they name this
  // same database.
  auto [a, err] = run(ArticleByID(s, kBase + 8, "vijest-dana"));
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace web::database
