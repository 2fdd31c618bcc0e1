#pragma once

// The database handle: one per request, connected on its first statement, closed when the
// request's page returns.

#include "platform/base/budget.hpp"
#include "platform/base/result.hpp"
#include "platform/base/task.hpp"
#include "platform/pgclient/pgclient.hpp"
#include "platform/pgclient/secret.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace web::database {

// The rows one request's statements may hold, and all requests in progress together: values'
// bytes plus a few dozen per value (see the README's Configuration). A 100,000-row day of 2 KB
// articles takes about 250 MB.
inline constexpr std::size_t kRequestRowBytes = std::size_t{1} << 30;
inline constexpr std::size_t kAllRequestsRowBytes = std::size_t{4} << 30;

// The process's budget of kAllRequestsRowBytes.
ByteBudget& RowBytes();

// A statement prepared on a Store. Move-only. It keeps its Store's connection object alive
// but does not keep the session open: once the Store is closed, Query fails.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Runs the statement with `params` ($1, $2, ...) and returns all its rows. Fails (empty
  // `value`) with the client's error when the statement fails before its first row; a later
  // failure is left in Rows::Err() beside the rows read before it. `params` and the texts
  // they view must stay alive until the call completes.
  Task<Result<pgclient::Rows>> Query(std::span<const pgclient::Param> params);

 private:
  friend class Store;
  Statement(std::shared_ptr<pgclient::Connection> conn, std::string sql,
            std::shared_ptr<ByteLease> lease)
      : conn_(std::move(conn)), sql_(std::move(sql)), lease_(std::move(lease)) {}

  std::shared_ptr<pgclient::Connection> conn_;
  std::string sql_;
  std::shared_ptr<ByteLease> lease_;
};

// An open database handle. Opening it made no connection; the first Prepare connects and
// logs in. Owned by one request and used by one coroutine at a time. Move-only; the
// destructor closes it.
class Store {
 public:
  Store() = default;
  ~Store();
  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;  // closes the handle it replaces
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Prepares `sql` for Statement::Query, connecting and logging in first when the handle
  // has no live connection. Every failure to read the connection settings, reach the
  // server, log in or select the database is returned here with the client's text (never
  // the password); `value` is then an empty Statement. `sql` is copied at the call.
  Task<Result<Statement>> Prepare(std::string_view sql);

  // Ends the connection the handle opened, if any. Idempotent; the handle stays usable and
  // a later Prepare connects anew.
  void Close() noexcept;

  // The rows its statements read take their bytes from one lease of RowBytes(), at most
  // kRequestRowBytes (or `limit` after LimitRowBytes, before the first statement) in all, and
  // give them back when the handle ends: past either limit a statement fails, closing the
  // connection, with "the rows of this page take more than 1073741824 bytes" or "the rows of
  // all pages in progress would take more than 4294967296 bytes".
  void LimitRowBytes(std::size_t limit);

 private:
  friend Result<Store> ConnectWith(std::string_view host, int port, std::string_view user,
                                   std::optional<std::string_view> password,
                                   std::string_view dbname);
  explicit Store(std::string psqlInfo);
  Task<Result<Statement>> prepare(std::string sql);

  std::string psqlInfo_;  // holds the password: never shown
  std::shared_ptr<pgclient::Connection> conn_;
  std::shared_ptr<ByteLease> lease_;
};

// Opens a handle to the site's database: user "kronara", database "zovazuvado" on
// localhost:5432, no TLS, with the configured password (see ReadPasswordSetting). Makes no
// connection. Fails only when the password setting names a file that cannot be the
// password, with ReadPasswordSetting's text; the setting (or its error) is read on the
// first call and kept for the life of the process.
Result<Store> Connect();

// Reads the password setting now, so that the first request does not read the password
// file, and removes DB_PASSWORD from the environment, its bytes overwritten, so that the
// setting kept is the process's one copy of the password. Call once at start-up, before
// other threads start (they may read the environment); Connect reads the setting on first
// use otherwise, and then leaves the environment alone.
void LoadPasswordSetting();

// Like Connect, with other connection values (tests reach their own server with it). No
// password (nullopt) leaves the keyword out.
Result<Store> ConnectWith(std::string_view host, int port, std::string_view user,
                          std::optional<std::string_view> password, std::string_view dbname);

// The connection string: "host=H port=P user=U password='...' dbname=D sslmode=disable",
// with ' and \ in the password escaped so that it reads back unchanged and cannot add
// keywords; without a password the keyword is left out.
std::string ConnString(std::string_view host, int port, std::string_view user,
                       std::optional<std::string_view> password, std::string_view dbname);

// The database password as the operator set it: the environment variable DB_PASSWORD, else
// the content of the file named by DB_PASSWORD_FILE with one trailing newline removed, else
// none (nullopt). Reads the environment and the file at each call. The file must be a
// regular file of at most 4096 bytes (the newline included); it is opened without blocking
// and read straight into the secret. Otherwise, or when it cannot be read, it fails with
// `cannot read the database password file: ` and the reason (`No such file or directory`,
// `is a directory`, `not a regular file` for a FIFO or a device, `larger than 4096 bytes`);
// the error names neither the file's content nor its path.
Result<std::optional<pgclient::Secret>> ReadPasswordSetting();

}  // namespace web::database
