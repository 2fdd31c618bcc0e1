#pragma once

// A blocking HTTP/1.1 client on one raw TCP connection, for tests that drive a server with
// exact bytes and read its answers back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web::httpserver {

// One parsed response.
struct Response {
  std::string version;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool complete = true;  // false: the connection ended inside the body

  // The first field of that name, in any case; nullptr when there is none.
  const std::string* Get(std::string_view name) const;
};

class Client {
 public:
  using Ms = std::chrono::milliseconds;

  explicit Client(std::uint16_t port);
  // Only the socket; Connect later.
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool HasSocket() const { return fd_ >= 0; }
  // To 127.0.0.1 at `port`.
  bool Connect(std::uint16_t port);
  bool Connected() const { return connected_; }
  void Send(std::string_view bytes);
  void ShutdownWrite();
  // Closes with a reset instead of a FIN.
  void Reset();

  // One response, its body framed by its fields (none for `head`); nullopt when the
  // connection ends or `timeout` passes before the head is complete.
  std::optional<Response> Read(bool head = false, Ms timeout = Ms{3000});

  // For a server in this process: waits until it has read every byte sent so far (none is
  // left in this socket's send queue nor in the receive queue of the server's socket for
  // this connection); false when `timeout` passes first.
  bool WaitUntilRead(Ms timeout = Ms{3000});

  // Whether the server ends the connection within `timeout`; bytes that arrive meanwhile
  // are kept in Pending().
  bool Closed(Ms timeout = Ms{3000});
  const std::string& Pending() const { return buf_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  // The descriptor of the server's end of this connection, in this process; -1 when none.
  int ServerEnd() const;

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

}  // namespace web::httpserver
