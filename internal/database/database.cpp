#include "internal/database/database.hpp"

#include "platform/pgclient/secret.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace web::database {
namespace {

constexpr std::string_view kHost = "localhost";
constexpr int kPort = 5432;
constexpr std::string_view kUser = "kronara";
constexpr std::string_view kDbname = "zovazuvado";
constexpr std::string_view kPageText = "the rows of this page";
constexpr std::string_view kAllPagesText = "the rows of all pages in progress";

Result<std::string> readFile(const char* path) {
  using Out = Result<std::string>;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    return Out{.err = Error(std::string("cannot read the database password file: ") +
                            std::strerror(errno))};
  }
  std::string content;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) content.append(buf, n);
  const bool failed = std::ferror(file) != 0;
  const int readErrno = errno;
  std::fclose(file);
  if (failed) {
    return Out{.err = Error(std::string("cannot read the database password file: ") +
                            std::strerror(readErrno))};
  }
  return Out{std::move(content)};
}

// Read once per process: the setting does not change while the server runs, and a request
// should not wait on a file read.
const Result<std::optional<std::string>>& passwordSetting() {
  static const Result<std::optional<std::string>> setting = ReadPasswordSetting();
  return setting;
}

}  // namespace

Task<Result<pgclient::Rows>> Statement::Query(std::span<const pgclient::Param> params) {
  using Out = Result<pgclient::Rows>;
  if (!conn_ || !conn_->IsOpen()) {
    co_return Out{.err = Error("sql: statement is closed")};
  }
  // The connection object stays alive through the call even if the Store is closed meanwhile.
  const std::shared_ptr<pgclient::Connection> conn = conn_;
  const std::shared_ptr<ByteLease> lease = lease_;
  co_return co_await conn->Query(sql_, params, lease.get());
}

ByteBudget& RowBytes() {
  static ByteBudget budget(kAllRequestsRowBytes, kAllPagesText);
  return budget;
}

Store::Store(std::string psqlInfo)
    : psqlInfo_(std::move(psqlInfo)),
      lease_(std::make_shared<ByteLease>(RowBytes(), kRequestRowBytes, kPageText)) {}

void Store::LimitRowBytes(std::size_t limit) {
  lease_ = std::make_shared<ByteLease>(RowBytes(), limit, kPageText);
}

Store::~Store() {
  Close();
  pgclient::WipeString(psqlInfo_);
}

Store::Store(Store&& other) noexcept
    : psqlInfo_(std::move(other.psqlInfo_)),
      conn_(std::move(other.conn_)),
      lease_(std::move(other.lease_)) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    Close();
    pgclient::WipeString(psqlInfo_);
    psqlInfo_ = std::move(other.psqlInfo_);
    conn_ = std::move(other.conn_);
    lease_ = std::move(other.lease_);
  }
  return *this;
}

void Store::Close() noexcept {
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
}

Task<Result<Statement>> Store::Prepare(std::string_view sql) {
  // A plain function, so that the text is copied before the caller's view can go away.
  return prepare(std::string(sql));
}

Task<Result<Statement>> Store::prepare(std::string sql) {
  using Out = Result<Statement>;
  if (!conn_ || !conn_->IsOpen()) {
    Close();
    auto [config, parseErr] = pgclient::ParseConnString(psqlInfo_);
    if (parseErr) co_return Out{.err = parseErr};
    // A moved-from short password keeps its bytes in this frame's copy of the settings.
    pgclient::WipeOnExit wipePassword(config.password);
    auto [conn, connectErr] = co_await pgclient::Connection::Connect(std::move(config));
    if (connectErr) co_return Out{.err = connectErr};
    conn_ = std::make_shared<pgclient::Connection>(std::move(conn));
  }
  if (!lease_) lease_ = std::make_shared<ByteLease>(RowBytes(), kRequestRowBytes, kPageText);  // moved from
  co_return Out{Statement(conn_, std::move(sql), lease_)};
}

std::string ConnString(std::string_view host, int port, std::string_view user,
                       const std::optional<std::string>& password, std::string_view dbname) {
  // Sized up front: appends that reallocated would leave copies of the password behind.
  std::string psqlInfo;
  psqlInfo.reserve(96 + host.size() + user.size() + dbname.size() +
                   (password ? 2 * password->size() : 0));
  psqlInfo.append("host=").append(host);
  psqlInfo.append(" port=").append(std::to_string(port));
  psqlInfo.append(" user=").append(user);
  if (password) {
    std::string quoted = pgclient::QuoteValue(*password);
    psqlInfo.append(" password=").append(quoted);
    pgclient::WipeString(quoted);
  }
  psqlInfo.append(" dbname=").append(dbname);
  psqlInfo.append(" sslmode=disable");
  return psqlInfo;
}

Result<Store> ConnectWith(std::string_view host, int port, std::string_view user,
                          const std::optional<std::string>& password, std::string_view dbname) {
  return Result<Store>{Store(ConnString(host, port, user, password, dbname))};
}

Result<Store> Connect() {
  const auto& [password, passwordErr] = passwordSetting();
  if (passwordErr) return Result<Store>{.err = passwordErr};
  return ConnectWith(kHost, kPort, kUser, password, kDbname);
}

void LoadPasswordSetting() { (void)passwordSetting(); }

Result<std::optional<std::string>> ReadPasswordSetting() {
  using Out = Result<std::optional<std::string>>;
  if (const char* password = std::getenv("DB_PASSWORD"); password != nullptr && *password != '\0') {
    return Out{std::string(password)};
  }
  const char* path = std::getenv("DB_PASSWORD_FILE");
  if (path == nullptr || *path == '\0') return Out{};
  auto [content, readErr] = readFile(path);
  if (readErr) return Out{.err = readErr};
  if (!content.empty() && content.back() == '\n') content.pop_back();
  return Out{std::move(content)};
}

}  // namespace web::database
