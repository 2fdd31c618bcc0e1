#pragma once

// A PostgreSQL client speaking the version 3 frontend/backend protocol over TCP.
//
// Every operation runs on the executor of the coroutine that awaits it; that executor must
// run handlers one at a time (a single-threaded io_context or a strand). Cancelling the
// awaiting coroutine (terminal per-operation cancellation through its cancellation slot)
// ends the pending read, write, connect or resolve at once: the operation returns an error
// and the connection is closed. A statement the server may still be running when its
// connection closes this way (or by Close) is cancelled on the server as well: a
// CancelRequest with the session's BackendKeyData goes out on a short connection of its own,
// on the same executor, without waiting for it, and is given up after 2 seconds. The session's
// socket stays open (though the Connection reads closed at once) until the server has closed
// that short connection or the 2 seconds are up: a pooler knows the key only while its client
// is connected. No operation throws.

#include "platform/base/budget.hpp"
#include "platform/base/result.hpp"
#include "platform/base/task.hpp"
#include "platform/base/time.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace web::pgclient {

namespace detail {
struct Session;
}

struct Config {
  std::string host = "localhost";  // a name or numeric address (empty: localhost); TCP only
  std::string user{};
  std::string password{};
  std::string dbname{};  // empty: the server takes the user name
  std::string applicationName{};
  std::uint16_t port = 5432;
  std::chrono::seconds connectTimeout{0};  // per address tried; 0 waits forever, 1 counts as 2
};

// Reads a keyword/value connection string ("host=localhost port=5432 password='a b'"):
// values in single quotes may hold blanks, a backslash escapes the next character in
// quoted and unquoted values alike. Keywords: host, port, user, password, dbname, sslmode
// (only "disable"), connect_timeout, application_name; a later keyword overrides an earlier
// one. Anything else fails with an error naming the fault; error texts never show text
// that may belong to the password. On failure `value` is a default Config.
Result<Config> ParseConnString(std::string_view conninfo);

// `value` in single quotes with ' and \ escaped by a backslash, so that ParseConnString
// reads it back unchanged, blanks and all.
std::string QuoteValue(std::string_view value);

// A statement parameter, sent in text form. typeOid 0 lets the server infer the type.
struct Param {
  std::string_view text;
  std::uint32_t typeOid = 0;
  bool null = false;
};

inline constexpr std::uint32_t kInt8Oid = 20;
inline constexpr std::uint32_t kTextOid = 25;

// All rows of one statement, read in full before Query returns. Move-only. Each value is kept
// in a string of its own; a row's values are freed when Next moves past it.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Makes the next row current; false when no row is left. The rows before it are gone.
  bool Next();

  // Converts the current row's columns, in order, into `dst`: one destination per column.
  // Supported: std::int64_t, std::string, web::Time (timestamp with time zone keeps the
  // offset the server printed; without time zone it counts as UTC), and std::optional of
  // each (NULL gives std::nullopt). A NULL into a non-optional destination, a value that
  // does not convert, a wrong number of destinations or no current row is an error such as
  // `column 2 (title): NULL cannot be read as text`. Destinations before the failing
  // column have been written; the failing one and those after it are unchanged.
  template <class... T>
  Error Scan(T&... dst) const {
    if (Error err = CheckScan(sizeof...(T))) return err;
    Error err;
    std::size_t column = 0;
    ((err ? void() : void(err = ScanColumn(column++, dst))), ...);
    return err;
  }

  // As Scan, except that a text destination takes the column's value over instead of a copy
  // of it; the current row's text columns that were taken read as empty texts afterwards.
  template <class... T>
  Error Take(T&... dst) {
    if (Error err = CheckScan(sizeof...(T))) return err;
    Error err;
    std::size_t column = 0;
    ((err ? void() : void(err = TakeColumn(column++, dst))), ...);
    return err;
  }

  // The error that ended the row stream after its first row (the rows before it stay
  // readable), or no error.
  const Error& Err() const noexcept { return err_; }

  // The number of rows (those Next has moved past included) and of columns.
  std::size_t Size() const noexcept { return rowCount_; }
  std::size_t Columns() const noexcept { return names_.size(); }

 private:
  friend class Connection;
  friend struct RowReader;
  struct Cell {
    std::string value;
    bool null = false;
  };

  Error CheckScan(std::size_t count) const;
  Error ScanColumn(std::size_t column, std::int64_t& dst) const;
  Error ScanColumn(std::size_t column, std::string& dst) const;
  Error ScanColumn(std::size_t column, Time& dst) const;
  Error ScanColumn(std::size_t column, std::optional<std::int64_t>& dst) const;
  Error ScanColumn(std::size_t column, std::optional<std::string>& dst) const;
  Error ScanColumn(std::size_t column, std::optional<Time>& dst) const;
  template <class T>
  Error TakeColumn(std::size_t column, T& dst) const {
    return ScanColumn(column, dst);
  }
  Error TakeColumn(std::size_t column, std::string& dst);
  Error TakeColumn(std::size_t column, std::optional<std::string>& dst);
  const Cell* CellAt(std::size_t column) const;
  Cell& CurrentCell(std::size_t column);
  void Append(Cell cell);

  std::vector<std::string> names_;
  // The cells of the rows not yet passed, names_.size() a row, the current row's first at
  // chunks_[first_][head_]. The chunks double in size up to one the allocator maps by itself:
  // a small result takes a block or two from the heap, a large one gives its cells back to the
  // system chunk by chunk as Next passes them, instead of leaving holes between its values.
  std::vector<std::vector<Cell>> chunks_;
  std::size_t first_ = 0;
  std::size_t head_ = 0;
  std::size_t rowCount_ = 0;
  std::size_t next_ = 0;  // the row the next Next() makes current
  Error err_;
};

// One session with the server. Move-only; the destructor closes it.
class Connection {
 public:
  Connection() noexcept;
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;  // closes the connection it replaces
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves config.host and tries each address in turn until one accepts the login. An
  // address that refuses, times out (`timeout expired`, config.connectTimeout per address),
  // closes or does not speak the protocol makes way for the next; when none is left the error
  // names each: `connect localhost:5432: [::1]:5432: Connection refused; 127.0.0.1:5432:
  // Connection refused`. The server's own refusal ends the attempt with its text, e.g.
  // `FATAL: password authentication failed for user "kronara" (SQLSTATE 28P01)`, as does an
  // authentication the client cannot complete (another method, a SCRAM server signature that
  // does not verify, a SCRAM iteration count above 1000000: `SCRAM authentication failed: the
  // server asks for 5000000 iterations, more than the 1000000 this client allows`). The SCRAM
  // key derivation runs in slices of about a millisecond, so other work on the executor goes
  // on meanwhile, and the connect timeout and cancellation end it as they end a wait.
  // Methods: trust, md5 and SCRAM-SHA-256; a request for the password in
  // clear is refused with `the server asks for a password in clear text, which this client
  // refuses: whoever listens on the server's port would read it`. Cancelled: `connect
  // localhost:5432: cancelled`. Errors never contain the password. On failure `value` is a
  // closed Connection.
  static Task<Result<Connection>> Connect(Config config);

  // Runs one statement with positional parameters ($1, $2, ...) in one round trip and
  // reads all its rows as text. Fails (empty `value`) when the statement fails before its
  // first row, e.g. `ERROR: relation "articles" does not exist (SQLSTATE 42P01)`; a failure
  // after the first row is returned by Rows::Err() beside the rows read before it. A lost
  // connection is `connection to the database lost while reading the result`. After a
  // server error the connection stays usable; after a lost connection, a protocol fault or
  // cancellation it is closed. Protocol errors: a message length outside the protocol's
  // int32 range, a result's messages out of their order, a ReadyForQuery status other than
  // I, T or E, and data that came while no statement ran (`database protocol error: data
  // arrived before the statement was sent`, the statement then not sent). A change of
  // client_encoding away from UTF8 also closes the connection: `the database session's
  // client_encoding is no longer UTF8, the only encoding this client reads`. Any message the
  // server can send is accepted, a row of values up to its 1 GB each included; memory follows
  // the bytes that arrive, never the length a header claims: rows are read value by value
  // into the strings Rows keeps, without holding the whole message. With a `lease`, each value
  // takes its bytes and the size of its cell from it before it is read; a refusal ends the
  // statement as a lost connection does, with the lease's text, and what was taken stays
  // taken until the lease ends.
  // `sql` and `params` are read before the first suspension.
  Task<Result<Rows>> Query(std::string_view sql, std::span<const Param> params = {},
                           ByteLease* lease = nullptr);

  // Sends Terminate without waiting (when the session is between statements), or starts the
  // CancelRequest of a statement still running, and closes the socket. Never blocks;
  // idempotent.
  void Close() noexcept;

  bool IsOpen() const noexcept;

 private:
  // The login itself; `config` lives on the heap so that handing it to the coroutine moves
  // a pointer, not a copy of the password.
  static Task<Result<Connection>> Login(std::unique_ptr<Config> config);

  std::shared_ptr<detail::Session> state_;
};

}  // namespace web::pgclient
