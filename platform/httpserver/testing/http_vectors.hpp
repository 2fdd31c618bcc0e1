#pragma once

// The HTTP layer's request vectors (http_vectors.txt beside this header, whose top describes
// the format): exact request bytes, the answers they must get, the levels that run them. For
// the tests that drive a server over real connections.

#include "platform/base/result.hpp"
#include "platform/httpserver/testing/client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web::httpserver {

// One answer a vector must get.
struct Expected {
  std::string version = "HTTP/1.1";
  std::string status;                                       // code and reason: "404 Not Found"
  std::vector<std::pair<std::string, std::string>> fields;  // every field but Date
  std::string body;
  bool head = false;  // answers a HEAD request: no body follows its head

  // With the field added, or its value replaced.
  Expected With(std::string_view name, std::string_view value) const;
};

struct HttpVector {
  std::string section;
  std::string name;
  std::vector<std::string> levels;
  std::string request;
  bool halfClose = false;  // the client ends its sending side after the request
  std::vector<Expected> wants;
  bool keptOpen = false;  // else the server closes the connection after the answers
};

class HttpVectors {
 public:
  // The layer's file; the error names the line at fault.
  static Result<HttpVectors> Load();
  static Result<HttpVectors> Parse(std::string_view text);
  // The layer's file, read once; an error in it fails the calling test and gives no cases.
  static const HttpVectors& Shared();

  // The cases of `section` that `level` runs, in the file's order.
  std::vector<HttpVector> Cases(std::string_view section, std::string_view level) const;
  // The answer a shape makes with these arguments; a shape the file lacks fails the test.
  Expected Shape(std::string_view name, std::vector<std::string> args = {}) const;

 private:
  struct ShapeDef {
    std::string name;
    std::vector<std::string> params;
    std::vector<std::pair<std::string, std::string>> lines;  // answer key, unescaped text
  };

  std::vector<ShapeDef> shapes_;
  std::vector<HttpVector> cases_;
};

// Whether `value` is a date in the HTTP format ("Sun, 06 Nov 1994 08:49:37 GMT").
bool IsHttpDate(const std::string& value);

// Checks `got` against `want` with the test's assertions: the status line, every field (by
// exact name; Date in the HTTP date format), the body.
void ExpectAnswer(const std::optional<Response>& got, const Expected& want);

// Sends each vector on a connection of its own to 127.0.0.1 at `port`, checks its answers,
// then that the connection is kept (a request for article 1 "a" is answered) or closed.
void RunHttpVectors(std::uint16_t port, const HttpVectors& file, const std::vector<HttpVector>& vectors);

}  // namespace web::httpserver
