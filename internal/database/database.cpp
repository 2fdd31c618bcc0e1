#include "internal/database/database.hpp"

#include "platform/pgclient/secret.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace web::database {
namespace {

constexpr std::string_view kHost = "localhost";
constexpr int kPort = 5432;
constexpr std::string_view kUser = "kronara";
constexpr std::string_view kDbname = "zovazuvado";
constexpr std::string_view kPageText = "the rows of this page";
constexpr std::string_view kAllPagesText = "the rows of all pages in progress";

constexpr std::size_t kMaxPasswordFile = 4096;

Error passwordFileError(std::string_view reason) {
  return Error("cannot read the database password file: " + std::string(reason));
}

// Reads the password file straight into the secret that keeps it, so that no other buffer
// ever holds the password. Only a regular file of at most kMaxPasswordFile bytes is read:
// opening without blocking and checking the open descriptor keeps a FIFO with no writer
// from stalling start-up and an endless device (or a huge file) from filling memory.
Result<pgclient::Secret> readPasswordFile(const char* path) {
  using Out = Result<pgclient::Secret>;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Out{.err = passwordFileError(std::strerror(errno))};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Out{.err = passwordFileError(std::strerror(errno))};
  if (S_ISDIR(st.st_mode)) return Out{.err = passwordFileError("is a directory")};
  if (!S_ISREG(st.st_mode)) return Out{.err = passwordFileError("not a regular file")};
  const std::string tooLarge = "larger than " + std::to_string(kMaxPasswordFile) + " bytes";
  if (st.st_size > static_cast<off_t>(kMaxPasswordFile)) {
    return Out{.err = passwordFileError(tooLarge)};
  }
  // One byte beyond the cap tells a file that grew since fstat from one that fits.
  pgclient::Secret content(kMaxPasswordFile + 1);
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Out{.err = passwordFileError(std::strerror(errno))};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxPasswordFile) return Out{.err = passwordFileError(tooLarge)};
  if (got > 0 && content.data()[got - 1] == '\n') --got;
  content.Shrink(got);
  return Out{std::move(content)};
}

// Read once per process: the setting does not change while the server runs, and a request
// should not wait on a file read.
const Result<std::optional<pgclient::Secret>>& passwordSetting() {
  static const Result<std::optional<pgclient::Secret>> setting = ReadPasswordSetting();
  return setting;
}

// Overwrites the value of every DB_PASSWORD entry of the environment block and removes the
// variable, so that the secret read from it stays the one copy of the password in the
// process (and /proc/PID/environ no longer shows it).
void scrubPasswordVariable() {
  constexpr std::string_view kEntry = "DB_PASSWORD=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(kEntry)) {
      char* value = *entry + kEntry.size();
      pgclient::WipeBytes(value, std::strlen(value));
    }
  }
  ::unsetenv("DB_PASSWORD");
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
    // Statements may share this object, so dropping the pointer alone could leave the session
    // open.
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
                       std::optional<std::string_view> password, std::string_view dbname) {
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
                          std::optional<std::string_view> password, std::string_view dbname) {
  return Result<Store>{Store(ConnString(host, port, user, password, dbname))};
}

Result<Store> Connect() {
  const auto& [password, passwordErr] = passwordSetting();
  if (passwordErr) return Result<Store>{.err = passwordErr};
  std::optional<std::string_view> view;
  if (password) view = password->View();
  return ConnectWith(kHost, kPort, kUser, view, kDbname);
}

void LoadPasswordSetting() {
  (void)passwordSetting();
  scrubPasswordVariable();
}

Result<std::optional<pgclient::Secret>> ReadPasswordSetting() {
  using Out = Result<std::optional<pgclient::Secret>>;
  if (const char* password = std::getenv("DB_PASSWORD"); password != nullptr && *password != '\0') {
    return Out{pgclient::Secret(std::string_view(password))};
  }
  const char* path = std::getenv("DB_PASSWORD_FILE");
  if (path == nullptr || *path == '\0') return Out{};
  auto [content, readErr] = readPasswordFile(path);
  if (readErr) return Out{.err = readErr};
  return Out{std::move(content)};
}

}  // namespace web::database
