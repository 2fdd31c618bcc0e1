// What a SCRAM-SHA-256 login costs the client, with and without the process's key cache (on one
// thread, and on eight that share it at once), and a whole connect, statement and close against
// the test cluster (PGTEST_* as for the tests).

#include "platform/pgclient/pgclient.hpp"
#include "platform/pgclient/internal/scram.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace web::pgclient {
namespace {

// Times the client's half of a SCRAM exchange in memory, and a complete session against a live
// server. The two SCRAM benchmarks share one loop, which answers itself with a made-up
// server-first message and stops at the client-final message, so no signature is verified. They
// differ in the salt alone, which decides whether the derived keys can come from the cache. The
// session benchmark runs one coroutine to its end per round.
constexpr std::string_view kClientNonce = "rOprNGfwEbeRWgbNEkqO";

// The nonce must begin with kClientNonce, because ReadServerFirst rejects one that does not extend
// the client's. The two literals have to change together.
std::string serverFirst(std::string_view salt) {
  return "r=rOprNGfwEbeRWgbNEkqOserver,s=" + std::string(salt) + ",i=4096";
}

void scramExchange(benchmark::State& state, bool cached) {
  std::uint64_t round = 0;
  for (auto _ : state) {
    // A fresh salt each round defeats the cache, as a first login does.
    const std::uint64_t n = cached ? 0 : ++round;
    // The 8 bytes of n become 12 base64 characters. In the cached case n stays 0, so the salt
    // repeats and at most the first round on a thread has to derive.
    const std::string salt = Base64Encode(std::span(reinterpret_cast<const unsigned char*>(&n), 8));
    ScramClient scram("", "pencil", std::string(kClientNonce));
    auto [clientFinal, err] = scram.ClientFinal(serverFirst(salt));
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(clientFinal);
  }
}

void BM_ScramFirstLogin(benchmark::State& state) { scramExchange(state, false); }
void BM_ScramCachedLogin(benchmark::State& state) { scramExchange(state, true); }
BENCHMARK(BM_ScramFirstLogin);
BENCHMARK(BM_ScramCachedLogin)->Threads(1)->Threads(8);

// `out` must outlive the coroutine; the caller ensures that by running io to the end before its
// Error leaves scope. Destroying conn at the end closes the session, so the close is timed too.
Task<> connectQueryClose(Config config, Error* out) {
  auto [conn, connectErr] = co_await Connection::Connect(std::move(config));
  if (connectErr) {
    *out = connectErr;
    co_return;
  }
  auto [rows, queryErr] = co_await conn.Query("select 1");
  *out = queryErr;
}

void BM_ConnectQueryClose(benchmark::State& state) {
  const char* host = std::getenv("PGTEST_HOST");
  const char* port = std::getenv("PGTEST_PORT");
  const char* dbname = std::getenv("PGTEST_DBNAME");
  const char* secrets = std::getenv("PGTEST_SECRETS");
  if (!host || !port || !dbname || !secrets) {
    state.SkipWithError("PGTEST_* not set");
    return;
  }
  Config config;
  config.host = host;
  config.port = static_cast<std::uint16_t>(std::atoi(port));
  config.dbname = dbname;
  config.user = "kronara";
  std::ifstream in(std::string(secrets) + "/kronara", std::ios::binary);
  std::ostringstream password;
  password << in.rdbuf();
  config.password = password.str();

  boost::asio::io_context io;
  for (auto _ : state) {
    Error err;
    boost::asio::co_spawn(io, connectQueryClose(config, &err), boost::asio::detached);
    // run() leaves the context stopped once it is out of work, and without a restart the next
    // round's run() would return at once.
    io.restart();
    io.run();
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ConnectQueryClose)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace web::pgclient

BENCHMARK_MAIN();
