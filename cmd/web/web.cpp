// The program: loads the template set, builds the routes and serves until serving fails.

#include "internal/database/database.hpp"
#include "internal/server/server.hpp"
#include "platform/base/memory.hpp"
#include "platform/httpserver/httpserver.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

// Where the program listens, and how long it waits for a request and for a client to take a
// response.
constexpr const char* kAddress = "127.0.0.1";
constexpr std::uint16_t kPort = 8080;
constexpr std::chrono::seconds kReadWindow{15};
constexpr std::chrono::seconds kWriteWindow{15};

// "YYYY/MM/DD hh:mm:ss " in local time.
std::string datePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

int main() {
  using namespace web;
  KeepFreedMemory();
  const server::Templates templates = server::GetTemplates();
  const router::Router routes = server::CreateRoutes(templates);

  // Read once here, never on an I/O thread, and before any thread that could read the
  // environment it edits starts.
  database::LoadPasswordSetting();
  httpserver::RaiseOpenFileLimit();
  httpserver::Options options;  // one I/O thread per usable CPU
  options.address = kAddress;
  options.port = kPort;
  options.readTimeout = kReadWindow;
  options.writeTimeout = kWriteWindow;
  const Error serveErr = httpserver::Serve(
      options, [&routes](httpserver::ResponseWriter& wr, httpserver::Request& req) {
        return routes.Serve(wr, req);
      });
  const std::string line = datePrefix() + "listen " + options.address + ":" +
                           std::to_string(options.port) + ": " + serveErr.Text() + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}
