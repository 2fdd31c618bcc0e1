/*
 * A blocking HTTP client for tests, speaking over one loopback TCP socket. Fill collects received
 * bytes in buf_; Read takes one response from the front and leaves what follows a framed one, so
 * repeated calls return pipelined responses in order. Each timed call fixes its deadline on entry,
 * however many waits it makes. Once eof_ is set, Fill receives nothing more.
 */
#include "platform/httpserver/testing/client.hpp"

#include "platform/base/ascii.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace web::httpserver {

using Clock = std::chrono::steady_clock;

// Returns the first match in received order. The pointer leads into fields, so it lasts only while
// they stay unchanged.
const std::string* Response::Get(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (EqualsIgnoreCase(n, name)) return &v;
  }
  return nullptr;
}

Client::Client(std::uint16_t port) : Client() { Connect(port); }

Client::Client() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}

Client::~Client() { ::close(fd_); }

bool Client::Connect(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  return connected_;
}

void Client::Send(std::string_view s) {
  while (!s.empty()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Client::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Client::Reset() {
  // Lingering for zero seconds makes the close send a reset instead of an orderly end. A fresh,
  // unconnected socket then takes its place.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
}

std::optional<Response> Client::Read(bool head, Ms timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  Response r;
  // Keeps the last field's CRLF but not the blank line's, so line() finds an end for each line and
  // h finishes empty.
  std::string_view h(buf_.data(), end + 2);
  auto line = [&h]() {
    const auto nl = h.find("\r\n");
    std::string_view l = h.substr(0, nl);
    h.remove_prefix(nl + 2);
    return std::string(l);
  };
  const std::string status = line();
  r.version = status.substr(0, 8);
  r.status = std::stoi(status.substr(9, 3));
  r.reason = status.size() > 13 ? status.substr(13) : "";
  while (!h.empty()) {
    const std::string f = line();
    const auto colon = f.find(':');
    r.fields.emplace_back(f.substr(0, colon), f.substr(colon + 2));
  }
  buf_.erase(0, end + 4);
  // These responses carry no body whatever their fields say. After a 100, the next Read returns
  // the final response.
  if (head || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
  if (const std::string* te = r.Get("Transfer-Encoding"); te != nullptr) {
    while (true) {
      std::size_t nl;
      while ((nl = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return r.complete = false, r;
      }
      // Parsing stops at the first character that is not a hex digit, so a size line of 1a;x gives
      // 26.
      const std::size_t size = std::stoul(buf_.substr(0, nl), nullptr, 16);
      // Waits for the size line, the data and both CRLFs: 5, CRLF, hello, CRLF needs 1 + 2 + 5 + 2
      // = 10 bytes.
      while (buf_.size() < nl + 2 + size + 2) {
        if (!Fill(deadline)) return r.complete = false, r;
      }
      r.body += buf_.substr(nl + 2, size);
      buf_.erase(0, nl + 2 + size + 2);
      if (size == 0) return r;
    }
  }
  if (const std::string* cl = r.Get("Content-Length"); cl != nullptr) {
    const std::size_t n = std::stoul(*cl);
    while (buf_.size() < n) {
      if (!Fill(deadline)) return r.complete = false, r;
    }
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  // Without framing fields the body runs until the connection ends or the deadline passes.
  while (Fill(deadline)) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

namespace {

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

// Finds the descriptor whose local and remote addresses mirror this client's, which requires the
// server to run in the same process. The descriptor stays the server's and must not be closed
// here.
int Client::ServerEnd() const {
  sockaddr_in mine{}, peer{};
  socklen_t len = sizeof mine;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  len = sizeof peer;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd == fd_ || fd == ::dirfd(dir) || entry->d_name[0] == '.') continue;
    sockaddr_in local{}, remote{};
    socklen_t n = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || !sameAddress(local, peer)) continue;
    n = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &n) != 0 || !sameAddress(remote, mine)) continue;
    found = fd;
    break;
  }
  ::closedir(dir);
  return found;
}

bool Client::WaitUntilRead(Ms timeout) {
  const auto deadline = Clock::now() + timeout;
  int server = -1;  // looked up until the server has accepted the connection
  do {
    int unsent = 0;
    int unread = 0;
    if (server < 0) server = ServerEnd();
    // The order matters: an empty send queue means the peer's kernel has acknowledged all bytes,
    // so only then does an empty receive queue show that the server has read them.
    if (::ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent == 0 && server >= 0 &&
        ::ioctl(server, FIONREAD, &unread) == 0 && unread == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  } while (Clock::now() < deadline);
  return false;
}

bool Client::Closed(Ms timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Fill(deadline)) {
  }
  return eof_;
}

bool Client::Fill(Clock::time_point deadline) {
  if (eof_) return false;
  const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
  // A negative timeout would make poll wait without limit.
  if (left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char tmp[65536];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // An error such as a reset counts as the end too, whereas a timeout leaves eof_ unset and a
  // later call can still receive.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

}  // namespace web::httpserver
