// The HTTP layer alone, for benchmarks: our server and router with no rows, so every
// clean path is answered "404 page not found" and every other one is redirected.
//
// Usage: bench_http404_server PORT IO_THREADS

#include "bench/arguments.hpp"
#include "platform/base/memory.hpp"
#include "platform/httpserver/httpserver.hpp"
#include "platform/router/router.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

using web::bench::ParseCount;

int main(int argc, char** argv) {
  unsigned long port = 0;
  unsigned long threads = 0;
  if (argc != 3 || !ParseCount(argv[1], port) || port > 65535 || !ParseCount(argv[2], threads) ||
      threads == 0) {
    std::fprintf(stderr, "usage: bench_http404_server PORT IO_THREADS\n");
    return 2;
  }
  web::KeepFreedMemory();  // as the server does
  web::httpserver::RaiseOpenFileLimit();

  const web::router::Router router;
  web::httpserver::Options options;
  options.port = static_cast<std::uint16_t>(port);
  options.readTimeout = options.writeTimeout = std::chrono::seconds{15};  // the program's windows
  options.ioThreads = static_cast<unsigned>(threads);
  auto handler = [&router](web::httpserver::ResponseWriter& wr, web::httpserver::Request& req) {
    return router.Serve(wr, req);
  };
  const web::Error err = web::httpserver::Serve(std::move(options), handler);
  std::fprintf(stderr, "bench_http404_server: %s\n", err.Text().c_str());
  return 1;
}
