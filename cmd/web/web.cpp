// The program: loads the template set, builds the routes and serves until serving fails.

#include "internal/database/database.hpp"
#include "internal/server/server.hpp"
#include "platform/base/memory.hpp"
#include "platform/httpserver/httpserver.hpp"

#include <cstdio>
#include <ctime>
#include <string>

namespace {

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
  server::templates = server::getTemplates();
  const router::Router routes = server::CreateRoutes();

  database::LoadPasswordSetting();  // read once here, never on an I/O thread
  httpserver::RaiseOpenFileLimit();
  httpserver::Options options;  // 127.0.0.1:8080, 15 s read and write windows, one I/O thread per usable CPU
  const Error serveErr = httpserver::Serve(
      options, [&routes](httpserver::ResponseWriter& wr, httpserver::Request& req) {
        return routes.Serve(wr, req);
      });
  const std::string line = datePrefix() + "listen " + options.address + ":" +
                           std::to_string(options.port) + ": " + serveErr.Text() + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}
