// The client against a server scripted byte by byte on a loopback socket.

#include "platform/pgclient/pgclient.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <functional>
#include <optional>

namespace web::pgclient {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Delivers the error code as the first element of the result instead of throwing it, so the server
// coroutines can treat a peer that has gone as an ordinary end of their work.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// ---- backend messages ------------------------------------------------------------------

std::string be32(std::uint32_t v) {
  // Most significant byte first, as the protocol requires: be32(77) gives the bytes 0, 0, 0, 77.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// The length counts its own four bytes but not the type byte, so msg('Z', "I") is six bytes: 'Z',
// a length of 5, and "I".
std::string msg(char type, const std::string& body) {
  return type + be32(static_cast<std::uint32_t>(body.size() + 4)) + body;
}
std::string auth(std::uint32_t code, const std::string& data = "") {
  return msg('R', be32(code) + data);
}
std::string ready() { return msg('Z', "I"); }
// A complete successful login in one string, so a responder can answer the startup with a single
// write. Process id 77 and key 99 are what the cancellation test expects back in its
// CancelRequest. The parameter text is split into two literals because "\0" directly followed by
// "15" would be read as the octal escape \015.
std::string loggedIn() {
  return auth(0) +
         msg('S',
             "server_version\0"
             "15.0\0"s) +
         msg('K', be32(77) + be32(99)) + ready();
}
// Every column gets the same fields after its name, so nothing in the description tells an integer
// column from a time; the conversions tested later depend on the destination handed to Scan.
std::string description(std::initializer_list<std::string> names) {
  std::string body = be16(static_cast<std::uint16_t>(names.size()));
  for (const std::string& n : names)
    body += n + '\0' + be32(0) + be16(0) + be32(25) + be16(0xFFFF) + be32(0xFFFFFFFF) + be16(0);
  return msg('T', body);
}
// A missing value is sent as length -1 (0xFFFFFFFF) with no bytes after it, which keeps NULL apart
// from an empty string of length 0. For example row({"1"}) has a seven-byte body: a count of 1 in
// two bytes, a length of 1 in four, then the character.
std::string row(std::initializer_list<std::optional<std::string>> values) {
  std::string body = be16(static_cast<std::uint16_t>(values.size()));
  for (const auto& v : values)
    body += v ? be32(static_cast<std::uint32_t>(v->size())) + *v : be32(0xFFFFFFFF);
  return msg('D', body);
}
std::string complete(const std::string& tag) { return msg('C', tag + '\0'); }
// The severity goes out twice, under field codes S and V. Of the two closing NULs, the first ends
// the message text and the second ends the list of fields.
std::string serverError(const std::string& severity, const std::string& code,
                        const std::string& text) {
  return msg('E', "S" + severity + '\0' + "V" + severity + '\0' + "C" + code + '\0' + "M" + text +
                      "\0\0"s);
}
// ParseComplete and BindComplete, which must precede the description in a well-formed answer.
// Cases that test the order of messages build their prefix by hand instead.
const std::string kResultStart = msg('1', "") + msg('2', "");

// ---- the scripted server -----------------------------------------------------------------

struct Reply {
  // Empty means that nothing is written and the client is left waiting, which is how the silent
  // cases are made.
  std::string bytes;
  bool hangUp = false;  // close the connection after sending
  std::string later{};  // sent 50 ms after `bytes`, unasked
};
// Called for each frontend message; type 0 is the startup message.
using Responder = std::function<Reply(char type, const std::string& body)>;

// Shared between the server coroutine and the fixture, so it outlives whichever ends first.
// Everything runs on one thread, so no locking is needed.
struct ServerLog {
  std::string types;  // '0' for the startup message
  // Runs parallel to `types`: bodies[i] belongs to types[i], without the type byte and the length.
  std::vector<std::string> bodies;
  // Set only when the wait for a message header ends in end of file, that is, when the client
  // closed its side. It stays false if the server hung up first.
  bool sawEof = false;
  bool acceptCancel = false;  // take one more connection, for a CancelRequest
  std::string cancel{};       // what came on it
  bool openAtCancel = false;  // the cancelled session's connection was still open then
};

// Each byte passes through unsigned char because plain char may be signed, and a byte of 0x80 or
// more would then fill the higher bits with ones. The view must hold at least four bytes.
std::uint32_t readBe32(std::string_view s) {
  return (std::uint32_t{static_cast<unsigned char>(s[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(s[3])};
}

// `session` is a borrowed descriptor: the socket stays owned by fakeServer, and this coroutine
// only looks at it. The acceptor is owned here and closes when the coroutine ends.
Task<> cancelListener(tcp::acceptor acceptor, int session, std::shared_ptr<ServerLog> log) {
  auto [acceptEc, sock] = co_await acceptor.async_accept(kUse);
  if (acceptEc) co_return;
  log->cancel.resize(16);
  auto [ec, n] = co_await asio::async_read(sock, asio::buffer(log->cancel), kUse);
  // Cut back to what really arrived, so that a short request shows up as a shorter string and not
  // as one padded with zeros.
  log->cancel.resize(n);
  char c = 0;
  // Peeking leaves any bytes in place for fakeServer to read, and MSG_DONTWAIT keeps the shared
  // thread from blocking. Only -1 with EAGAIN means open and quiet; a closed peer gives 0 and
  // waiting bytes give 1, and both count as false.
  log->openAtCancel = ::recv(session, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// Serves exactly one session: read a message, log it, ask the responder, send its reply, repeat.
// It ends when the client closes, a read or write fails, or a reply asks to hang up, and the
// socket closes with the coroutine's frame.
Task<> fakeServer(tcp::acceptor acceptor, Responder respond, std::shared_ptr<ServerLog> log) {
  auto [acceptEc, sock] = co_await acceptor.async_accept(kUse);
  if (acceptEc) co_return;
  if (log->acceptCancel) {
    // Started before the session is served, so the second connection can be accepted while the
    // first is still in use.
    asio::co_spawn(sock.get_executor(),
                   cancelListener(std::move(acceptor), sock.native_handle(), log), asio::detached);
  } else {
    // Refused at once: the session the request is about stays open until it is done.
    acceptor.close();
  }
  // Only the first message lacks a type byte, so its header is four bytes long and each later one
  // is five.
  for (bool startup = true;; startup = false) {
    std::string header(startup ? 4 : 5, '\0');
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(header), kUse);
    if (ec) {
      // Any other error, such as a reset, leaves the flag false, so the tests that check it demand
      // an orderly close.
      log->sawEof = ec == asio::error::eof;
      co_return;
    }
    const char type = startup ? '\0' : header[0];
    // The length on the wire includes its own four bytes, so a Sync with length 4 has an empty
    // body and the read below completes at once.
    std::string body(readBe32(std::string_view(header).substr(startup ? 0 : 1)) - 4, '\0');
    auto [bodyEc, m] = co_await asio::async_read(sock, asio::buffer(body), kUse);
    if (bodyEc) co_return;
    // Logged before the responder runs, so a message is on record even if it gets no reply or
    // sending the reply fails.
    log->types.push_back(startup ? '0' : type);
    log->bodies.push_back(body);
    // The responder sees every message, including those that need no answer, and must return an
    // empty Reply for them.
    const Reply reply = respond(type, body);
    if (!reply.bytes.empty()) {
      auto [writeEc, w] = co_await asio::async_write(sock, asio::buffer(reply.bytes), kUse);
      if (writeEc) co_return;
    }
    if (!reply.later.empty()) {
      // The pause separates `later` from `bytes`, so the client can finish with the first part
      // before the second arrives. Nothing is read from the client in the meantime.
      asio::steady_timer pause(sock.get_executor(), 50ms);
      co_await pause.async_wait(kUse);
      auto [writeEc, w] = co_await asio::async_write(sock, asio::buffer(reply.later), kUse);
      if (writeEc) co_return;
    }
    if (reply.hangUp) co_return;
  }
}

// Logs in by trust and answers each statement (at its Sync) with `result`.
Responder trustThen(std::string result, bool hangUp = false) {
  // Captures by value because the responder is stored and called long after this function has
  // returned.
  return [result, hangUp](char type, const std::string&) -> Reply {
    if (type == 0) return {loggedIn()};
    // 'S' from the client is Sync; the same letter from the server is a ParameterStatus. Parse,
    // Bind, Describe and Execute fall through to an empty reply, so the whole result goes out once
    // per batch.
    if (type == 'S') return {result, hangUp};
    return {};
  };
}

// What one client run left behind. The error texts are empty on success, so `finished` is needed
// to tell a run that succeeded from one that never got to its end.
struct Outcome {
  std::string connectErr;
  std::string queryErr;
  Rows rows;
  // Read straight after the query, while the connection object still exists; stays false when
  // connecting failed.
  bool openAfter = false;
  bool finished = false;
};

// The parameters are taken by value because the coroutine uses them after it has been suspended.
// The connection is a local, so it is gone once the coroutine ends, while the rows are moved out
// and can be read afterwards.
Task<> connectAndQuery(Config config, std::string sql, std::shared_ptr<Outcome> out) {
  auto [conn, connectErr] = co_await Connection::Connect(config);
  out->connectErr = connectErr.Text();
  if (!connectErr) {
    auto [rows, queryErr] = co_await conn.Query(sql);
    out->queryErr = queryErr.Text();
    out->rows = std::move(rows);
    out->openAfter = conn.IsOpen();
  }
  // Set last and on both paths, so it stays false if the coroutine hangs or is left by an
  // exception.
  out->finished = true;
}

// Client and server share one io_context and one thread, which makes the log and the outcome plain
// data. Within a table the order is Restart, Serve, Run: Restart changes the port that
// ClientConfig reads, and Serve gives the acceptor away.
class ScriptedServer : public ::testing::Test {
 protected:
  // A literal address means there is just one address to try, which keeps the expected error texts
  // predictable. The port is read at the time of the call, so call this after Restart.
  Config ClientConfig() const {
    Config c;
    c.host = "127.0.0.1";
    c.port = port;
    c.user = "tester";
    c.password = "the password";
    return c;
  }
  void Serve(Responder respond) {
    // Moves the acceptor out of the fixture, so each further Serve needs a Restart before it.
    asio::co_spawn(io, fakeServer(std::move(acceptor), std::move(respond), log), asio::detached);
  }
  // Runs the client against the server until both are done.
  std::shared_ptr<Outcome> Run(Config c, std::string sql = "select 1",
                               asio::cancellation_slot slot = {}) {
    auto out = std::make_shared<Outcome>();
    // Binding the slot to the completion handler passes a cancellation on to whatever operation
    // the coroutine is waiting for at that moment. The default, empty slot does nothing.
    asio::co_spawn(io, connectAndQuery(std::move(c), std::move(sql), out),
                   asio::bind_cancellation_slot(slot, asio::detached));
    // Returns as soon as no work is left, normally long before the limit; the 20 s only bound a
    // run that hangs.
    io.run_for(20s);
    // Non-fatal because googletest's fatal assertions need a function returning void, and this one
    // returns the outcome.
    EXPECT_TRUE(out->finished);
    return out;
  }
  // A fresh listening server and log for the next case of a table.
  void Restart() {
    // A context that ran out of work stays stopped, and without this the next run_for would return
    // at once without running anything.
    io.restart();
    // Port 0 lets the system choose a free port, so the number has to be read back afterwards.
    acceptor = tcp::acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
    // A new object instead of a cleared one, so a server left over from an earlier case would
    // still write to its own log.
    log = std::make_shared<ServerLog>();
  }
  std::string Where() const {
    const std::string p = std::to_string(port);
    return "connect 127.0.0.1:" + p + ": 127.0.0.1:" + p + ": ";
  }

  // The order of these members matters: the acceptor is built on `io` and must be destroyed before
  // it, and `port` is read from the acceptor.
  asio::io_context io;
  // Listening from construction on, so a client may connect before the server coroutine has
  // reached its accept.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::uint16_t port = acceptor.local_endpoint().port();
  std::shared_ptr<ServerLog> log = std::make_shared<ServerLog>();
};

TEST_F(ScriptedServer, ReadsRowsInOneRoundTripAndScansThem) {
  Serve(trustThen(kResultStart + description({"id", "title", "created_at", "note"}) +
                  row({"7", "Naslov", "2024-03-07 09:05:00+01", std::nullopt}) +
                  row({"-8", std::nullopt, "2024-03-07 09:05:00", "x"}) + complete("SELECT 2") +
                  ready()));
  auto out = Run(ClientConfig());
  ASSERT_EQ(out->connectErr, "");
  ASSERT_EQ(out->queryErr, "");
  EXPECT_TRUE(out->openAfter);
  Rows& rows = out->rows;
  EXPECT_EQ(rows.Size(), 2u);
  EXPECT_EQ(rows.Columns(), 4u);

  std::int64_t id = 0;
  std::string title;
  Time created;
  std::optional<std::string> note = "stale";
  // The rows start before the first one, so Next must be called once before Scan has anything to
  // read.
  EXPECT_EQ(rows.Scan(id).Text(), "Scan: no current row");
  ASSERT_TRUE(rows.Next());
  // Scan returns an error object that converts to true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(rows.Scan(id, title, created, note));
  EXPECT_EQ(id, 7);
  EXPECT_EQ(title, "Naslov");
  EXPECT_EQ(created.offset, 1h);
  // Time is built from the UTC instant and the offset: 09:05 at +01 is 08:05 UTC, written here as
  // 8h + 5min with an offset of 1h.
  EXPECT_EQ(created, Time(std::chrono::sys_days{std::chrono::March / 7 / 2024} + 8h + 5min, 1h));
  // The variable started as "stale", so this shows that a NULL clears the destination and does not
  // just skip it.
  EXPECT_EQ(note, std::nullopt);
  EXPECT_EQ(rows.Scan(id, title).Text(), "Scan: 2 destinations for 4 columns");
  // Taken, the texts leave the row; the rest converts as Scan does.
  std::string taken;
  std::optional<std::string> takenNote = "stale";
  ASSERT_FALSE(rows.Take(id, taken, created, takenNote));
  EXPECT_EQ(taken, "Naslov");
  EXPECT_EQ(takenNote, std::nullopt);
  // Text that was taken reads back as an empty string, not as NULL, and the other columns of the
  // row can still be scanned.
  std::string again = "stale";
  ASSERT_FALSE(rows.Scan(id, again, created, note));
  EXPECT_EQ(again, "");
  EXPECT_EQ(id, 7);

  ASSERT_TRUE(rows.Next());
  // A plain string has no way to hold NULL, so the scan fails and names the column by its position
  // counted from 1 and its name. The optional destination further down accepts the same value.
  EXPECT_EQ(rows.Scan(id, title, created, note).Text(),
            "column 2 (title): NULL cannot be read as text");
  EXPECT_EQ(id, -8);           // columns before the failing one are written
  EXPECT_EQ(title, "Naslov");  // the failing one is not
  std::optional<std::string> maybeTitle;
  std::string text;
  ASSERT_FALSE(rows.Scan(id, maybeTitle, created, note));
  EXPECT_EQ(created.offset, 0s);  // no zone printed: UTC
  EXPECT_EQ(note, "x");
  std::int64_t number = 0;
  EXPECT_EQ(rows.Scan(id, maybeTitle, created, number).Text(),
            "column 4 (note): cannot read \"x\" as int64");
  std::optional<Time> noteTime;
  EXPECT_EQ(rows.Scan(id, maybeTitle, text, noteTime).Text(),
            "column 4 (note): cannot read \"x\" as a time");
  EXPECT_FALSE(rows.Next());
  // Next returns false both at the end and after a failure, so Err is what tells a complete result
  // from a broken one.
  EXPECT_FALSE(rows.Err());

  // Startup, one batch of Parse/Bind/Describe/Execute/Sync, and Terminate on close.
  EXPECT_EQ(log->types, "0PBDESX");
  EXPECT_TRUE(log->sawEof);
}

// The cases share one rule: a fault that comes before any row is reported by Query, while one that
// comes after a row leaves Query successful, keeps the rows received and shows up in Rows::Err.
TEST_F(ScriptedServer, FailsOnMalformedOrLostResults) {
  struct Case {
    const char* name;
    std::string reply;
    bool hangUp;
    std::string queryErr;
    std::size_t rows;
    std::string rowsErr;
    // True where the server's answer runs in order to its ReadyForQuery, even if it reported an
    // error on the way. A protocol fault, a lost connection or a foreign client_encoding ends the
    // session.
    bool open;
  };
  // A well-formed start of a result with one column, so that the fault in each case lies only in
  // what follows it.
  const std::string head = kResultStart + description({"a"});
  const std::string lost = "connection to the database lost while reading the result";
  // How the lengths are broken: 0xFFFFFFF0 is -16 as a signed number; a length of 2 is less than
  // the four bytes it must count itself; 0xFFFFFFFE is -2, while only -1 stands for NULL; a value
  // claiming 100 bytes is followed by three; a value of length 1 is followed by two. The truncated
  // message claims length 20, so 16 bytes of body, and delivers two.
  const Case cases[] = {
      {"negative length", head + "D" + be32(0xFFFFFFF0u), false,
       "database protocol error: negative message length", 0, "", false},
      {"length too short", head + "D" + be32(2), false,
       "database protocol error: message length 2 is too short", 0, "", false},
      {"unknown message", head + msg('Q', "x"), false,
       "database protocol error: unexpected message 'Q' in a result", 0, "", false},
      {"row before description", kResultStart + row({"1"}), false,
       "database protocol error: a row before its description", 0, "", false},
      {"row with too many columns", head + row({"1", "2"}), false,
       "database protocol error: a row whose column count differs from its description", 0, "",
       false},
      {"value longer than its message", head + msg('D', be16(1) + be32(100) + "abc"), false,
       "database protocol error: malformed DataRow", 0, "", false},
      {"value length below -1", head + msg('D', be16(1) + be32(0xFFFFFFFE)), false,
       "database protocol error: malformed DataRow", 0, "", false},
      {"bytes after the values", head + msg('D', be16(1) + be32(1) + "ab"), false,
       "database protocol error: malformed DataRow", 0, "", false},
      {"malformed notice", head + msg('N', "SNOTICE"), false,
       "database protocol error: malformed error or notice message", 0, "", false},
      {"ReadyForQuery without status", head + msg('Z', ""), false,
       "database protocol error: malformed ReadyForQuery", 0, "", false},
      {"truncated mid-message, then closed", head + "D" + be32(20) + "\0\1"s, true, lost, 0, "",
       false},
      {"closed after two rows", head + row({"1"}) + row({"2"}), true, "", 2, lost, false},
      {"protocol fault after a row", head + row({"1"}) + msg('?', ""), false, "", 1,
       "database protocol error: unexpected message '?' in a result", false},
      {"server error after a row; the session goes on",
       head + row({"1"}) + serverError("ERROR", "22012", "division by zero") + ready(), false, "",
       1, "ERROR: division by zero (SQLSTATE 22012)", true},
      {"server error before any row",
       msg('1', "") + serverError("ERROR", "42P01", "relation \"articles\" does not exist") +
           msg('N', "SNOTICE\0Mignored\0\0"s) + ready(),
       false, "ERROR: relation \"articles\" does not exist (SQLSTATE 42P01)", 0, "", true},
      {"fatal error, then closed",
       head + row({"1"}) +
           serverError("FATAL", "57P01", "terminating connection due to administrator command"),
       true, "", 1,
       lost + ": FATAL: terminating connection due to administrator command (SQLSTATE 57P01)",
       false},
      {"empty statement", msg('1', "") + msg('2', "") + msg('n', "") + msg('I', "") + ready(),
       false, "", 0, "", true},
      {"rows of no columns", kResultStart + msg('T', be16(0)) + msg('D', be16(0)) +
                                 complete("SELECT 1") + ready(),
       false, "", 1, "", true},
      {"a failed commit after CommandComplete",
       head + complete("INSERT 0 1") + serverError("ERROR", "23505", "duplicate key") + ready(),
       false, "ERROR: duplicate key (SQLSTATE 23505)", 0, "", true},
      // Each message in its place, or the result could be another statement's.
      {"BindComplete before ParseComplete", msg('2', "") + msg('1', ""), false,
       "database protocol error: unexpected BindComplete", 0, "", false},
      {"no ParseComplete", msg('2', "") + description({"a"}) + complete("SELECT 0") + ready(),
       false, "database protocol error: unexpected BindComplete", 0, "", false},
      {"no BindComplete", msg('1', "") + description({"a"}) + complete("SELECT 0") + ready(),
       false, "database protocol error: unexpected RowDescription", 0, "", false},
      {"ParseComplete twice", kResultStart + msg('1', ""), false,
       "database protocol error: unexpected ParseComplete", 0, "", false},
      {"CommandComplete before the description", kResultStart + complete("SELECT 0") + ready(),
       false, "database protocol error: unexpected CommandComplete", 0, "", false},
      {"a row after NoData", kResultStart + msg('n', "") + row({"1"}), false,
       "database protocol error: a row before its description", 0, "", false},
      {"ReadyForQuery before CommandComplete", head + row({"1"}) + ready(), false, "", 1,
       "database protocol error: ReadyForQuery before the statement's result was complete",
       false},
      {"unknown transaction status", head + complete("SELECT 0") + msg('Z', "X"), false,
       "database protocol error: unknown transaction status in ReadyForQuery", 0, "", false},
      {"client_encoding changed",
       kResultStart + msg('n', "") + msg('S', "client_encoding\0LATIN1\0"s) + complete("SET") +
           ready(),
       false,
       "the database session's client_encoding is no longer UTF8, the only encoding this client "
       "reads",
       0, "", false},
      {"client_encoding confirmed",
       kResultStart + msg('n', "") + msg('S', "client_encoding\0UTF8\0"s) + complete("SET") +
           ready(),
       false, "", 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Serve(trustThen(c.reply, c.hangUp));
    auto out = Run(ClientConfig());
    ASSERT_EQ(out->connectErr, "");
    EXPECT_EQ(out->queryErr, c.queryErr);
    EXPECT_EQ(out->rows.Size(), c.rows);
    EXPECT_EQ(out->rows.Err().Text(), c.rowsErr);
    EXPECT_EQ(out->openAfter, c.open);
    // When the server hangs up it stops reading, so it cannot observe the client's close.
    if (!c.hangUp) {
      EXPECT_TRUE(log->sawEof) << "the client closed its socket";
    }
  }
}

// The process's resident memory.
std::size_t residentBytes() {
  // The second field of statm is the resident size in pages, so it is multiplied by the page size:
  // 1000 pages of 4096 bytes are 4096000 bytes. Linux only.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(ScriptedServer, MemoryFollowsTheBytesThatArrived) {
  // A header claiming the largest message, and a value claiming nearly all of it, then
  // three bytes of the value and nothing more.
  Serve(trustThen(kResultStart + description({"a"}) + "D" + be32(0x7FFFFFFFu) + be16(1) +
                  be32(0x7FFFFFF0u) + "abc"));
  const std::size_t before = residentBytes();
  std::size_t during = 0;
  asio::cancellation_signal signal;
  // Expires well after the login and the partial result have crossed the loopback. The server then
  // sends nothing more, so the client is still waiting for the rest of the value when the timer
  // fires.
  asio::steady_timer timer(io, 300ms);
  timer.async_wait([&](boost::system::error_code) {
    // Measured before the cancellation, which ends the client's read and with it the need for its
    // buffer.
    during = residentBytes();
    signal.emit(asio::cancellation_type::terminal);
  });
  auto out = Run(ClientConfig(), "select 1", signal.slot());
  EXPECT_EQ(out->queryErr, "the database statement was cancelled");
  // 8 MiB leaves room for ordinary growth, yet is far below the length claimed, which is just
  // under 2 GiB.
  EXPECT_LT(during, before + (8u << 20)) << "the claimed length was allocated up front";
}

TEST_F(ScriptedServer, LoginFailuresAreClear) {
  struct Case {
    const char* name;
    Responder respond;
    std::string want;  // appended to Where() when it starts with '@'
  };
  // Messages marked '@' are reported together with the address that was tried; the others appear
  // bare, either as the server's own error or as a refusal of the login method.
  const Case cases[] = {
      {"GSSAPI", [](char, const std::string&) { return Reply{auth(7)}; },
       "the server asks for GSSAPI authentication, which is not supported"},
      {"unknown method", [](char, const std::string&) { return Reply{auth(42)}; },
       "the server asks for an unknown authentication method (42)"},
      {"channel binding only",
       [](char, const std::string&) { return Reply{auth(10, "SCRAM-SHA-256-PLUS\0\0"s)}; },
       "the server offers no supported SASL mechanism (it offers: SCRAM-SHA-256-PLUS)"},
      {"server refuses",
       [](char, const std::string&) {
         return Reply{serverError("FATAL", "53300", "sorry, too many clients already"), true};
       },
       "FATAL: sorry, too many clients already (SQLSTATE 53300)"},
      {"closed at once",
       [](char, const std::string&) {
         return Reply{"", true};
       },
       "@server closed the connection unexpectedly"},
      {"ready before authentication", [](char, const std::string&) { return Reply{ready()}; },
       "@database protocol error: unexpected ReadyForQuery during login"},
      {"unknown message", [](char, const std::string&) { return Reply{msg('W', "")}; },
       "@database protocol error: unexpected message 'W' during login"},
      {"unknown transaction status",
       [](char, const std::string&) { return Reply{auth(0) + msg('Z', "Q")}; },
       "@database protocol error: unexpected ReadyForQuery during login"},
      {"client_encoding other than UTF8",
       [](char, const std::string&) {
         // Apart from this parameter the login is complete, so only the check of client_encoding
         // can make it fail.
         return Reply{auth(0) + msg('S', "client_encoding\0SQL_ASCII\0"s) + ready()};
       },
       "@the database session's client_encoding is no longer UTF8, the only encoding this "
       "client reads"},
      {"cleartext password refused", [](char, const std::string&) { return Reply{auth(3)}; },
       "the server asks for a password in clear text, which this client refuses: whoever "
       "listens on the server's port would read it"},
      {"md5 response",
       [](char type, const std::string& body) {
         // The last four bytes are the salt. It includes 0xff, a byte that goes wrong if it is
         // handled as a signed number.
         if (type == 0) return Reply{auth(5, "\1\2\3\xff"s)};
         // md5(md5("the password" + "tester") hex + salt), computed independently.
         if (body == "md558fe22b7f53c483c0d47be049e269fa6\0"s) return Reply{loggedIn()};
         // Any other digest gets a server error, so the empty expected text proves that the client
         // computed exactly the digest above.
         return Reply{serverError("FATAL", "28P01", "wrong"), true};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Serve(c.respond);
    auto out = Run(ClientConfig());
    // Expanded here and not in the table because Restart picks a new port for every case.
    const std::string want = c.want.starts_with('@') ? Where() + c.want.substr(1) : c.want;
    EXPECT_EQ(out->connectErr, want);
    // The password must not show up in an error text, since such texts tend to end up in logs.
    EXPECT_EQ(out->connectErr.find("the password"), std::string::npos);
    for (const std::string& body : log->bodies) {
      EXPECT_EQ(body.find("the password"), std::string::npos) << "the password went out as sent";
    }
  }
}

// Runs two statements on one connection with an idle gap between them. Only `second` is marked
// finished, and it also holds the final open state, so the caller has to check that one.
Task<> queryTwice(Config config, std::shared_ptr<Outcome> first, std::shared_ptr<Outcome> second) {
  auto [conn, connectErr] = co_await Connection::Connect(config);
  first->connectErr = connectErr.Text();
  if (!connectErr) {
    auto [rows, queryErr] = co_await conn.Query("select 1");
    first->queryErr = queryErr.Text();
    first->rows = std::move(rows);
    // Longer than the server's 50 ms pause, so the unasked bytes have arrived before the second
    // statement is tried.
    asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
    co_await pause.async_wait(kUse);
    auto [rows2, queryErr2] = co_await conn.Query("select 2");
    second->queryErr = queryErr2.Text();
    second->rows = std::move(rows2);
    second->openAfter = conn.IsOpen();
  }
  second->finished = true;
}

TEST_F(ScriptedServer, BytesBeforeAStatementAreNotItsResult) {
  // Complete and well formed, so the client cannot turn it down for its shape; only the moment of
  // its arrival gives it away.
  const std::string forged =
      kResultStart + description({"a"}) + row({"forged"}) + complete("SELECT 1") + ready();
  // The genuine answer has no rows, so any row in an outcome could only be the forged one.
  const std::string answer = kResultStart + msg('n', "") + complete("SELECT 0") + ready();
  struct Case {
    const char* name;
    Responder respond;
    std::string firstErr;
  };
  const Case cases[] = {
      {"sent with the login",
       [&](char type, const std::string&) {
         return type == 0 ? Reply{loggedIn() + forged} : Reply{};
       },
       "database protocol error: data arrived before the statement was sent"},
      {"sent after the first result, while idle",
       [&, answered = false](char type, const std::string&) mutable {
         if (type == 0) return Reply{loggedIn()};
         if (type != 'S' || answered) return Reply{};
         answered = true;
         return Reply{answer, false, forged};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Serve(c.respond);
    auto first = std::make_shared<Outcome>();
    auto second = std::make_shared<Outcome>();
    // Spawned directly because Run handles a single outcome; the time limit is the same.
    asio::co_spawn(io, queryTwice(ClientConfig(), first, second), asio::detached);
    io.run_for(20s);
    ASSERT_TRUE(second->finished);
    EXPECT_EQ(first->connectErr, "");
    EXPECT_EQ(first->queryErr, c.firstErr);
    EXPECT_EQ(first->rows.Size(), 0u);
    EXPECT_EQ(second->rows.Size(), 0u);
    if (c.firstErr.empty()) {
      EXPECT_EQ(second->queryErr,
                "database protocol error: data arrived before the statement was sent");
      // No second batch and no 'X' either: the connection is dropped without a Terminate.
      EXPECT_EQ(log->types, "0PBDES") << "the second statement is not sent";
    } else {
      EXPECT_EQ(log->types, "0") << "no statement is sent";
    }
    EXPECT_FALSE(second->openAfter);
  }
}

// The SCRAM server side as far as a forger gets: a valid server-first, then a verdict that
// cannot prove knowledge of the password.
Responder forgedScram(std::string verdict, std::string iterations = "4096") {
  return [verdict, iterations](char type, const std::string& body) -> Reply {
    // Offers the channel-binding variant first, so the client has to skip it and pick the plain
    // mechanism that the next branch looks for.
    if (type == 0) return {auth(10, "SCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0"s)};
    if (body.starts_with("SCRAM-SHA-256\0"s)) {
      // The client's nonce runs from after ",r=" to the end of its message, hence the 3. The
      // answer must begin with that same nonce and add to it: a nonce of "abc" comes back as
      // "r=abcserver".
      const std::size_t r = body.find(",r=");
      return {auth(11, "r=" + body.substr(r + 3) + "server,s=c2FsdA==,i=" + iterations)};
    }
    // Whatever comes after the challenge gets the verdict, which in a normal exchange means the
    // client's proof.
    return {verdict};
  };
}

TEST_F(ScriptedServer, ScramLoginFailsWithoutAValidServerSignature) {
  struct Case {
    const char* name;
    std::string verdict;
    std::string want;
  };
  // The first two verdicts include a complete successful login. The client must refuse them all
  // the same, because the server has not proved that it knows the password.
  const Case cases[] = {
      {"forged signature", auth(12, "v=6rriTRBi23WpRR/wtup+mMhK1tbvQXzzS9rO4Wih4aU=") + loggedIn(),
       "SCRAM authentication failed: the server's signature does not verify"},
      {"no server-final at all", loggedIn(),
       "SCRAM authentication failed: the server accepted the login without proving that it "
       "knows the password"},
      {"server-final with an error", auth(12, "e=other-error"),
       "SCRAM authentication failed: the server reports \"other-error\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Serve(forgedScram(c.verdict));
    auto out = Run(ClientConfig());
    EXPECT_EQ(out->connectErr, c.want);
    EXPECT_EQ(log->types, "0pp");  // startup, client-first, client-final; no query
    EXPECT_TRUE(log->sawEof);
    // The client's first message: no channel binding, the user taken from the startup.
    ASSERT_EQ(log->bodies.size(), 3u);
    EXPECT_TRUE(log->bodies[1].find("n,,n=,r=") != std::string::npos);
  }
}

TEST_F(ScriptedServer, ScramIterationCountIsBoundedAndItsDerivationYields) {
  // Takes the count as text so that the expected message repeats it digit for digit as the server
  // sent it.
  const auto refused = [](const std::string& count) {
    return "SCRAM authentication failed: the server asks for " + count +
           " iterations, more than the 1000000 this client allows";
  };
  const std::string forged = "SCRAM authentication failed: the server's signature does not verify";
  struct Case {
    const char* name;
    std::string iterations;
    std::string want;
    // "0p" means the client gave up on reading the challenge, before doing any derivation; "0pp"
    // means it derived the key and sent its proof.
    std::string types;  // what the server received
  };
  // The limit itself is allowed: 1000001 is refused straight away, while 1000000 goes through the
  // derivation and fails only on the forged signature.
  const Case cases[] = {
      {"above the limit", "1000001", refused("1000001"), "0p"},
      {"the largest count there is", "2147483647", refused("2147483647"), "0p"},
      {"beyond any integer", "99999999999999999999999",
       "SCRAM authentication failed: the server asks for more iterations than the 1000000 this "
       "client allows",
       "0p"},
      {"at the limit", "1000000", forged, "0pp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    // A timer on the same thread counts how often it got its turn while the client derived.
    auto ticks = std::make_shared<int>(0);
    int ticksAtChallenge = -1, ticksAtAnswer = -1;
    Responder scram = forgedScram(auth(12, "v=6rriTRBi23WpRR/wtup+mMhK1tbvQXzzS9rO4Wih4aU="),
                                  c.iterations);
    // Wraps the scripted server to note the tick count twice: when the challenge goes out and when
    // the proof comes in. The client's derivation lies between the two, so the difference is the
    // number of turns other work got in that time.
    Serve([&, scram](char type, const std::string& body) {
      Reply reply = scram(type, body);
      if (body.starts_with("SCRAM-SHA-256\0"s)) ticksAtChallenge = *ticks;
      if (body.starts_with("c=biws")) ticksAtAnswer = *ticks;
      return reply;
    });
    auto done = std::make_shared<bool>(false);
    // The lambda takes its state as parameters, which are copied into the coroutine's frame.
    // Captures would live in the temporary lambda object, which is gone before the coroutine first
    // resumes.
    asio::co_spawn(
        io,
        [](std::shared_ptr<int> ticks, std::shared_ptr<bool> done) -> Task<> {
          asio::steady_timer tick(co_await asio::this_coro::executor);
          // Has to stop when the client is done, or the timer would keep the context busy until
          // the time limit.
          while (!*done) {
            tick.expires_after(1ms);
            co_await tick.async_wait(kUse);
            ++*ticks;
          }
        }(ticks, done),
        asio::detached);
    auto out = std::make_shared<Outcome>();
    // Wraps the client call so that `done` is raised once it has ended, which lets the ticking
    // coroutine finish too.
    asio::co_spawn(
        io,
        [](Config config, std::shared_ptr<Outcome> out, std::shared_ptr<bool> done) -> Task<> {
          co_await connectAndQuery(std::move(config), "select 1", out);
          *done = true;
        }(ClientConfig(), out, done),
        asio::detached);
    io.run_for(60s);
    ASSERT_TRUE(out->finished);
    EXPECT_EQ(out->connectErr, c.want);
    EXPECT_EQ(log->types, c.types);
    if (c.types == "0pp") {
      // A derivation of this size takes hundreds of milliseconds.
      EXPECT_GE(ticksAtAnswer - ticksAtChallenge, 20) << "the derivation held the thread";
    }
  }
}

TEST_F(ScriptedServer, RefusesParametersThatWouldChangeTheStartupMessage) {
  // The listener accepts nothing: a client that went on to log in would never finish.
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;
  };
  const Case cases[] = {
      // A NUL would end the value and start a parameter of the caller's choosing.
      {"NUL in the user", [](Config& c) { c.user = "tester\0options\0-c x=y"s; },
       "a connection parameter holds a NUL byte"},
      {"NUL in the database", [](Config& c) { c.dbname = "db\0x"s; },
       "a connection parameter holds a NUL byte"},
      {"NUL in the password", [](Config& c) { c.password = "pw\0x"s; },
       "a connection parameter holds a NUL byte"},
      {"no user", [](Config& c) { c.user.clear(); }, "no user name given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = ClientConfig();
    c.change(config);
    // Only the context is restarted; the acceptor and its port stay the same, as no case here
    // calls Serve.
    io.restart();
    auto out = Run(config);
    // Just the target is named, without an address, unlike the text built by Where().
    EXPECT_EQ(out->connectErr, "connect 127.0.0.1:" + std::to_string(port) + ": " + c.want);
  }
  Config socketDir = ClientConfig();
  // A host that is a directory path stands for a Unix-domain socket by PostgreSQL convention, and
  // the client refuses it by name.
  socketDir.host = "/var/run/postgresql";
  io.restart();
  EXPECT_EQ(Run(socketDir)->connectErr, "connect /var/run/postgresql:" + std::to_string(port) +
                                            ": Unix-domain sockets are not supported");
}

TEST_F(ScriptedServer, ConnectionRefusedNamesEveryAddress) {
  // `port` keeps its value after the close, so the client still aims at a number where nobody is
  // listening.
  acceptor.close();  // nothing listens on `port` now
  auto out = Run(ClientConfig());
  EXPECT_EQ(out->connectErr, Where() + "Connection refused");

  // localhost: every address the resolver gives, in its order.
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  // Resolved here as well, because the addresses of localhost and their order depend on the
  // machine.
  const auto results = resolver.resolve("localhost", std::to_string(port), ec);
  ASSERT_FALSE(ec);
  std::string want = "connect localhost:" + std::to_string(port) + ": ";
  bool first = true;
  for (const auto& entry : results) {
    const auto ep = entry.endpoint();
    if (!first) want += "; ";
    first = false;
    want +=
        (ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string()) +
        ":" + std::to_string(port) + ": Connection refused";
  }
  Config c = ClientConfig();
  c.host = "localhost";
  io.restart();
  out = Run(c);
  EXPECT_EQ(out->connectErr, want);
}

TEST_F(ScriptedServer, LocalhostFallsBackToTheAddressThatListens) {
  Serve(trustThen(kResultStart + msg('n', "") + complete("SELECT 0") + ready()));
  Config c = ClientConfig();
  c.host = "localhost";  // the listener has 127.0.0.1 only; ::1, when resolved, is refused
  auto out = Run(c);
  EXPECT_EQ(out->connectErr, "");
  EXPECT_EQ(out->queryErr, "");
}

TEST_F(ScriptedServer, ConnectTimeoutEndsASilentLogin) {
  Serve([](char, const std::string&) { return Reply{}; });  // never answers the startup
  Config c = ClientConfig();
  c.connectTimeout = 2s;
  const auto start = std::chrono::steady_clock::now();
  auto out = Run(c);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out->connectErr, Where() + "timeout expired");
  // The lower bound shows that the configured 2 s were really waited, with 100 ms of tolerance;
  // the upper one leaves room for a slow machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
  // The timeout must also close the socket, not just return the error.
  EXPECT_TRUE(log->sawEof);
}

TEST_F(ScriptedServer, CancellationEndsTheCallAtOnceAndCancelsWhileTheSessionIsOpen) {
  struct Case {
    const char* name;
    Responder respond;
    std::string connectErr;
    std::string queryErr;
    bool cancelRequest;  // the running statement is cancelled on a connection of its own
  };
  // The three cases stop the client at different stages: waiting for the login, waiting for the
  // first message of a result, and after one row. In the last one Query still succeeds and the
  // cancellation is found in the rows.
  const Case cases[] = {
      {"during the login", [](char, const std::string&) { return Reply{}; }, "@cancelled", "",
       false},
      {"while reading the result", trustThen(""), "", "the database statement was cancelled",
       true},
      {"after the first rows", trustThen(kResultStart + description({"a"}) + row({"1"})), "", "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    // Must come after Restart, which replaces the log, and before Run, because the server reads
    // the flag as soon as it has accepted the session.
    log->acceptCancel = c.cancelRequest;
    Serve(c.respond);
    asio::cancellation_signal signal;
    // By then the scripted bytes have long crossed the loopback, so the client is waiting at the
    // intended stage when the signal comes.
    asio::steady_timer timer(io, 200ms);
    timer.async_wait(
        [&signal](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
    const auto start = std::chrono::steady_clock::now();
    auto out = Run(ClientConfig(), "select 1", signal.slot());
    // Includes the 200 ms before the signal, and is far below the 20 s after which Run would give
    // up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    const std::string p = std::to_string(port);
    // Only whether the table entry is empty counts here; the full text is built on the spot
    // because the port changes with each case.
    EXPECT_EQ(out->connectErr,
              c.connectErr.empty() ? "" : "connect 127.0.0.1:" + p + ": cancelled");
    EXPECT_EQ(out->queryErr, c.queryErr);
    EXPECT_FALSE(out->openAfter);
    EXPECT_TRUE(log->sawEof);
    EXPECT_EQ(log->types.find('X'), std::string::npos)
        << "no Terminate in the middle of a statement";
    // Applies to the case with a row: it stays readable, and the error tells the caller that the
    // result is incomplete.
    if (out->rows.Size() > 0) {
      EXPECT_EQ(out->rows.Err().Text(), "the database statement was cancelled");
    }
    // Length 16, the CancelRequest code, then the process id and key of BackendKeyData.
    EXPECT_EQ(log->cancel, c.cancelRequest ? be32(16) + be32(80877102) + be32(77) + be32(99) : "");
    // A pooler drops the request of a client that has already gone.
    EXPECT_EQ(log->openAtCancel, c.cancelRequest);
  }
}

}  // namespace
}  // namespace web::pgclient
