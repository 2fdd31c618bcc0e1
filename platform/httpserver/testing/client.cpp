#include "platform/httpserver/testing/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace web::httpserver {

using Clock = std::chrono::steady_clock;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const std::string* Response::Get(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (EqualsIgnoringCase(n, name)) return &v;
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
    const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Client::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Client::Reset() {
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
  if (head || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
  if (const std::string* te = r.Get("Transfer-Encoding"); te != nullptr) {
    while (true) {
      std::size_t nl;
      while ((nl = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return r.complete = false, r;
      }
      const std::size_t size = std::stoul(buf_.substr(0, nl), nullptr, 16);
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
  while (Fill(deadline)) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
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
  if (left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char tmp[65536];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

}  // namespace web::httpserver
