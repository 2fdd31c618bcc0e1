// The client against the tests' PostgreSQL cluster (scripts/testdb): PGTEST_HOST, PGTEST_PORT,
// PGTEST_DBNAME and PGTEST_SECRETS (a directory with one password file per role).

#include "platform/pgclient/pgclient.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace web::pgclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the client's public calls against a live server, from login through queries and value
// decoding to cancellation and close. Run spawns a coroutine on io_, pumps it until the work is
// done and returns the value, so the test bodies read like blocking code. ConnectAs and BackendPid
// build on Run, and ExpectGone watches other sessions through a connection of its own. A timer
// that a test arms on io_ can fire only while a later Run is pumping.
class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* host = std::getenv("PGTEST_HOST");
    const char* port = std::getenv("PGTEST_PORT");
    const char* dbname = std::getenv("PGTEST_DBNAME");
    const char* secrets = std::getenv("PGTEST_SECRETS");
    // A failed ASSERT returns from SetUp, so no null pointer reaches the string assignments below,
    // and GoogleTest then skips the test body.
    ASSERT_TRUE(host && port && dbname && secrets)
        << "PGTEST_HOST, PGTEST_PORT, PGTEST_DBNAME and PGTEST_SECRETS must name the test "
           "database (scripts/testdb start prints them)";
    host_ = host;
    port_ = static_cast<std::uint16_t>(std::atoi(port));
    dbname_ = dbname;
    secrets_ = secrets;
  }

  std::string PasswordOf(const std::string& role) const {
    // The bytes are taken untrimmed: a newline at the end of the file would become part of the
    // password.
    std::ifstream in(secrets_ + "/" + role, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // The copy reads the stream buffer directly and leaves the state of `in` as opening left it. A
    // file that could not be opened has failbit set, so neither good() nor eof() holds.
    EXPECT_TRUE(in.good() || in.eof()) << "no password file for " << role;
    return text.str();
  }

  Config ConfigFor(const std::string& role) const {
    Config c;
    c.host = host_;
    c.port = port_;
    c.user = role;
    c.password = Secret(PasswordOf(role));
    c.dbname = dbname_;
    // Shorter than the 60 s in Run, so that a hanging connect can report its own timeout first.
    c.connectTimeout = 10s;
    return c;
  }

  // Runs `task` on this test's io_context until it completes.
  template <class T>
  T Run(Task<T> task, asio::cancellation_slot slot = {}) {
    // Stays empty until the handler stores a value, which tells a task that never finished from
    // one that returned a default T.
    std::optional<T> out;
    asio::co_spawn(io_, std::move(task),
                   asio::bind_cancellation_slot(slot, [&out](std::exception_ptr e, T value) {
                     // The exception leaves through run_for into the test body, where GoogleTest
                     // reports it as a failure.
                     if (e) std::rethrow_exception(e);
                     out = std::move(value);
                   }));
    // An io_context that ran out of work stays stopped. Without the restart, the second Run of a
    // test would return at once with `out` empty.
    io_.restart();
    // Returns as soon as no work is left, so 60 s is only the ceiling. A pending timer on io_
    // counts as work too.
    io_.run_for(60s);
    EXPECT_TRUE(out.has_value()) << "the task did not complete";
    return out ? std::move(*out) : T{};
  }

  Connection ConnectAs(const std::string& role) {
    auto [conn, err] = Run(Connection::Connect(ConfigFor(role)));
    EXPECT_FALSE(err) << err.Text();
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(conn);
  }

  // The process id identifies the session in pg_stat_activity after this connection is gone. The
  // checks are EXPECTs because ASSERT needs a void function; on failure the result is 0.
  std::int64_t BackendPid(Connection& conn) {
    auto [rows, err] = Run(conn.Query("select pg_backend_pid()"));
    EXPECT_FALSE(err) << err.Text();
    std::int64_t pid = 0;
    EXPECT_TRUE(rows.Next());
    EXPECT_FALSE(rows.Scan(pid));
    return pid;
  }

  // Waits until none of `pids` is a backend any more, as pg_stat_activity reports.
  void ExpectGone(const std::vector<std::int64_t>& pids) {
    Connection observer = ConnectAs("pgc_trust");
    for (const std::int64_t pid : pids) {
      const std::string text = std::to_string(pid);
      const Param params[] = {{text, kInt8Oid}};
      std::int64_t count = -1;
      // A backend ends some time after its socket closes, so the count is polled: up to 100 tries
      // 50 ms apart, about 5 s for each pid. Starting at -1 makes the first query certain to run.
      for (int attempt = 0; attempt < 100 && count != 0; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(50ms);
        auto [rows, err] =
            Run(observer.Query("select count(*) from pg_stat_activity where pid = $1", params));
        ASSERT_FALSE(err) << err.Text();
        ASSERT_TRUE(rows.Next());
        ASSERT_FALSE(rows.Scan(count));
      }
      EXPECT_EQ(count, 0) << "backend " << pid << " is still there";
    }
  }

  // Outlives the connections and timers of a test body, which are locals and are destroyed before
  // the fixture.
  asio::io_context io_;
  std::string host_, dbname_, secrets_;
  std::uint16_t port_ = 0;
};

TEST_F(RealServer, LogsInWithEveryAuthenticationMethod) {
  // By role: scram-sha-256, trust, md5 (stored as md5), scram-sha-256, and scram-sha-256
  // with non-ASCII letters and a blank in the password.
  for (const std::string role : {"kronara", "pgc_trust", "pgc_md5", "pgc_scram", "pgc_utf8"}) {
    SCOPED_TRACE(role);
    // Through the connection string, as the application builds it.
    const std::string conninfo = "host=" + host_ + " port=" + std::to_string(port_) +
                                 " user=" + role + " password=" + QuoteValue(PasswordOf(role)) +
                                 " dbname=" + dbname_ + " sslmode=disable";
    // The password had to be quoted: an unquoted blank would end the value, and the one of
    // pgc_utf8 contains a blank.
    auto [parsed, parseErr] = ParseConnString(conninfo);
    ASSERT_FALSE(parseErr) << parseErr.Text();
    auto [conn, err] = Run(Connection::Connect(parsed));
    ASSERT_FALSE(err) << err.Text();
    // The server's own answer shows which role and database the session got, which a missing error
    // alone would not.
    auto [rows, queryErr] = Run(conn.Query("select current_user::text, current_database()::text"));
    ASSERT_FALSE(queryErr) << queryErr.Text();
    std::string user, db;
    ASSERT_TRUE(rows.Next());
    ASSERT_FALSE(rows.Scan(user, db));
    EXPECT_EQ(user, role);
    EXPECT_EQ(db, dbname_);
  }
  // Guards the test data: without a blank and a non-ASCII byte in this password, the pgc_utf8
  // round would no longer cover quoting and UTF-8.
  EXPECT_NE(PasswordOf("pgc_utf8").find(' '), std::string::npos);
  EXPECT_NE(PasswordOf("pgc_utf8").find('\xc5'), std::string::npos);

  // The "password" method would have the password sent in clear: refused, right or wrong.
  for (const std::string& password : {PasswordOf("pgc_password"), std::string("not the password")}) {
    Config c = ConfigFor("pgc_password");
    c.password = Secret(password);
    auto [conn, err] = Run(Connection::Connect(c));
    // The same text for both passwords shows that the outcome does not hang on the server's
    // verdict, which for a wrong password would carry SQLSTATE 28P01.
    EXPECT_EQ(err.Text(),
              "the server asks for a password in clear text, which this client refuses: "
              "whoever listens on the server's port would read it");
    EXPECT_FALSE(conn.IsOpen());
  }
}

TEST_F(RealServer, AWrongPasswordIsTheServersError) {
  // pgc_trust is left out because trust asks for no password, so a wrong one would still log in.
  for (const std::string role : {"kronara", "pgc_md5", "pgc_scram", "pgc_utf8"}) {
    SCOPED_TRACE(role);
    Config c = ConfigFor(role);
    c.password = Secret("not the password");
    auto [conn, err] = Run(Connection::Connect(c));
    EXPECT_EQ(err.Text(),
              "FATAL: password authentication failed for user \"" + role + "\" (SQLSTATE 28P01)");
    EXPECT_FALSE(conn.IsOpen());
  }
  Config c = ConfigFor("pgc_scram");
  // The password is right this time, so the server refuses only after authentication; that late
  // error must come through in its words too.
  c.dbname = "no_such_database_here";
  EXPECT_EQ(Run(Connection::Connect(c)).err.Text(),
            "FATAL: database \"no_such_database_here\" does not exist (SQLSTATE 3D000)");
}

TEST_F(RealServer, LocalhostReachesTheServerOnSomeAddress) {
  Config c = ConfigFor("pgc_scram");
  c.host = "localhost";  // ::1 may come first and be refused; 127.0.0.1 then answers
  auto [conn, err] = Run(Connection::Connect(c));
  EXPECT_FALSE(err) << err.Text();

  c.port = 1;
  // Only the prefix is compared, since the reason after it comes from the system.
  EXPECT_TRUE(Run(Connection::Connect(c)).err.Text().starts_with("connect localhost:1: "));
}

TEST_F(RealServer, PassesTypedParametersAndReadsNulls) {
  Connection conn = ConnectAs("kronara");
  // Each entry is a text value, a type OID and a null flag. 2147483648 is one more than an int32
  // holds, so narrowing would show. OID 0 leaves the type to the server, which takes it from the
  // `$4::int8` cast. The last value shows that a parameter is data and is not parsed as SQL.
  const Param params[] = {
      {"2147483648", kInt8Oid},    {"9223372036854775807", kInt8Oid},        {"", kTextOid, true},
      {"-9223372036854775808", 0}, {"'; drop table articles; --", kTextOid},
  };
  auto [rows, err] =
      Run(conn.Query("select $1 as a, $2 as b, $3 as c, $4::int8 as d, $5 as e", params));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(rows.Next());
  std::int64_t a = 0, b = 0, d = 0;
  // Filled beforehand to prove that Scan resets the optional on NULL instead of leaving the old
  // value.
  std::optional<std::string> c = "stale";
  std::string e;
  ASSERT_FALSE(rows.Scan(a, b, c, d, e));
  EXPECT_EQ(a, 2147483648);
  EXPECT_EQ(b, INT64_MAX);
  EXPECT_EQ(c, std::nullopt);
  EXPECT_EQ(d, INT64_MIN);
  EXPECT_EQ(e, "'; drop table articles; --");
  std::string text;
  // Scanning again reads the same row, since only Next moves on. A plain string or integer has no
  // way to hold NULL, so it is an error, with the column counted from 1.
  EXPECT_EQ(rows.Scan(a, b, text, d, e).Text(), "column 3 (c): NULL cannot be read as text");
  EXPECT_EQ(rows.Scan(a, b, a, d, e).Text(), "column 3 (c): NULL cannot be read as int64");
  EXPECT_FALSE(rows.Next());
}

TEST_F(RealServer, ServerErrorsLeaveTheSessionUsable) {
  Connection conn = ConnectAs("kronara");
  auto [none, missingErr] = Run(conn.Query("select id from no_such_articles"));
  EXPECT_EQ(missingErr.Text(),
            "ERROR: relation \"no_such_articles\" does not exist (SQLSTATE 42P01)");
  EXPECT_TRUE(conn.IsOpen());

  // An error after some rows: the rows stay, the error comes with them.
  auto [rows, err] = Run(conn.Query("select 10 / (3 - i) from generate_series(1, 5) i"));
  ASSERT_FALSE(err) << err.Text();
  // i = 1 and i = 2 give 10 / 2 = 5 and 10 / 1 = 10, then i = 3 divides by zero. Query itself
  // reports no error here, so a caller must also check rows.Err() to know that the result is
  // whole.
  EXPECT_EQ(rows.Size(), 2u);
  EXPECT_EQ(rows.Err().Text(), "ERROR: division by zero (SQLSTATE 22012)");
  std::int64_t v = 0;
  ASSERT_TRUE(rows.Next());
  ASSERT_FALSE(rows.Scan(v));
  EXPECT_EQ(v, 5);

  auto [after, afterErr] = Run(conn.Query("select 1"));
  EXPECT_FALSE(afterErr) << afterErr.Text();
  EXPECT_EQ(after.Size(), 1u);
  // An empty statement has no rows and no command tag, and must still count as success.
  EXPECT_EQ(Run(conn.Query("")).err.Text(), "");
}

TEST_F(RealServer, ReadsLargeValuesAndManyRows) {
  Connection conn = ConnectAs("kronara");
  // Four rows (i = 5000, 10000, 15000, 20000) carry 3,000,000 characters and the others 0 to 49,
  // so single messages far larger than a usual read mix with very short ones.
  auto [rows, err] = Run(conn.Query(
      "select i, repeat(chr(65 + i % 26), case when i % 5000 = 0 then 3000000 else i % 50 end)"
      " from generate_series(1, 20000) i"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rows.Size(), 20000u);
  std::int64_t i = 0, want = 0;
  std::string text;
  while (rows.Next()) {
    ++want;
    ASSERT_FALSE(rows.Scan(i, text));
    ASSERT_EQ(i, want);
    // Rebuilds the server's expression: i = 1 gives "B", and i = 50 gives an empty string, which
    // must not be taken for NULL.
    ASSERT_EQ(text, std::string(i % 5000 == 0 ? 3000000 : i % 50, static_cast<char>('A' + i % 26)));
  }
  EXPECT_FALSE(rows.Err());
  EXPECT_EQ(Run(conn.Query("select 1")).value.Size(), 1u);
}

TEST_F(RealServer, ReadsTimestampsInTheSessionZone) {
  Connection conn = ConnectAs("kronara");
  // From here on the server prints each timestamptz with this zone's offset for that date.
  ASSERT_FALSE(Run(conn.Query("set time zone 'Asia/Kolkata'")).err);
  auto [rows, err] =
      Run(conn.Query("select '2024-03-07 09:05:00.123456+00'::timestamptz as tz,"
                     " '2024-03-07 09:05:00'::timestamp as plain,"
                     " '1890-01-01 12:00:00+00'::timestamptz as lmt,"
                     " 'infinity'::timestamptz as inf,"
                     " '0044-03-15 12:00:00 BC'::timestamp as bc,"
                     " '10000-01-01 00:00:00+00'::timestamptz as far"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(rows.Next());
  Time tz, plain, lmt;
  std::optional<Time> inf, bc, far;
  using namespace std::chrono;
  // The optional covers NULL only, so an infinite time is still an error.
  EXPECT_EQ(rows.Scan(tz, plain, lmt, inf, bc, far).Text(),
            "column 4 (inf): cannot read \"infinity\" as a time: it is not a finite time");
  std::optional<std::string> infText, bcText;
  Time farTime;
  ASSERT_FALSE(rows.Scan(tz, plain, lmt, infText, bcText, farTime));
  // The first argument is the instant in UTC, the second the offset: 09:05 UTC is printed as 14:35
  // with +05:30. The plain timestamp below has no zone, so its 09:05 stays as it is.
  EXPECT_EQ(tz, Time(sys_days{2024y / 3 / 7} + 9h + 5min + 123456us, 5h + 30min));
  EXPECT_EQ(plain, Time(sys_days{2024y / 3 / 7} + 9h + 5min));
  // An offset in seconds, printed +05:21:10.
  EXPECT_EQ(lmt, Time(sys_days{1890y / 1 / 1} + 12h, 5h + 21min + 10s));
  EXPECT_EQ(*infText, "infinity");
  EXPECT_EQ(*bcText, "0044-03-15 12:00:00 BC");
  EXPECT_EQ(farTime, Time(sys_days{10000y / 1 / 1}, 5h + 30min));  // printed 10000-01-01 05:30:00+05:30
}

TEST_F(RealServer, ABackendEndingMidResultIsALostConnection) {
  Connection conn = ConnectAs("kronara");
  auto [rows, err] =
      Run(conn.Query("select i, case when i = 3 then pg_terminate_backend(pg_backend_pid()) end"
                     " from generate_series(1, 100000) i"));
  // The loss may show before Query has a result to return or after some rows have come, so the
  // error is taken from whichever place holds it.
  const std::string text = err ? err.Text() : rows.Err().Text();
  EXPECT_TRUE(text.starts_with("connection to the database lost while reading the result")) << text;
  EXPECT_FALSE(conn.IsOpen());
}

TEST_F(RealServer, CancellationClosesTheConnectionAndEveryCloseEndsTheBackend) {
  Connection conn = ConnectAs("kronara");
  const std::int64_t pid = BackendPid(conn);
  // Lets the server notice the closed socket while it sleeps.
  ASSERT_FALSE(Run(conn.Query("set client_connection_check_interval = '100ms'")).err);

  asio::cancellation_signal signal;
  // Armed before the query but served by the same io_, so it fires about 200 ms into the Run that
  // waits for pg_sleep.
  asio::steady_timer timer(io_, 200ms);
  timer.async_wait(
      [&signal](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  const auto start = std::chrono::steady_clock::now();
  auto [rows, err] = Run(conn.Query("select pg_sleep(30)"), signal.slot());
  // Far below the 30 s sleep: the wait ended through the cancellation, not because the statement
  // finished.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(err.Text(), "the database statement was cancelled");
  EXPECT_FALSE(conn.IsOpen());

  // Closed explicitly, by the destructor and by a failed login: nothing stays behind.
  std::vector<std::int64_t> pids{pid};
  {
    Connection a = ConnectAs("pgc_scram");
    Connection b = ConnectAs("pgc_md5");
    pids.push_back(BackendPid(a));
    pids.push_back(BackendPid(b));
    // `a` is closed by hand, while `b` is left to its destructor at the end of this block;
    // ExpectGone therefore runs after the block.
    a.Close();
    EXPECT_FALSE(a.IsOpen());
  }
  ExpectGone(pids);
}

TEST_F(RealServer, ACancelledStatementStopsOnTheServer) {
  Connection conn = ConnectAs("kronara");
  const std::int64_t pid = BackendPid(conn);
  asio::cancellation_signal signal;
  asio::steady_timer timer(io_, 300ms);
  timer.async_wait(
      [&signal](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  auto [rows, err] = Run(conn.Query("select pg_sleep(30)"), signal.slot());
  // Taken before the observer logs in, so the 1 s allowed below includes that login.
  const auto cancelledAt = std::chrono::steady_clock::now();
  EXPECT_EQ(err.Text(), "the database statement was cancelled");

  // The server does not look at the closed socket while the statement sleeps: only the
  // CancelRequest ends it. The same role sees the backend's state.
  Connection observer = ConnectAs("kronara");
  const std::string text = std::to_string(pid);
  const Param params[] = {{text, kInt8Oid}};
  std::int64_t active = -1;
  // Counts only the state 'active', so a backend that is idle or already gone passes. If time runs
  // out before the first query, `active` is still -1 and the check after the loop fails.
  while (active != 0 && std::chrono::steady_clock::now() - cancelledAt < 1s) {
    auto [found, findErr] = Run(observer.Query(
        "select count(*) from pg_stat_activity where pid = $1 and state = 'active'", params));
    ASSERT_FALSE(findErr) << findErr.Text();
    ASSERT_TRUE(found.Next());
    ASSERT_FALSE(found.Scan(active));
    if (active != 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(active, 0) << "backend " << pid << " still runs the cancelled statement";
}

}  // namespace
}  // namespace web::pgclient
