// The article store under load, for benchmarks: CLIENTS coroutines spread over THREADS I/O
// threads each run ArticlesForDay on a fresh handle (a new connection and login) per call, as
// a home page does, for SECONDS seconds. Only calls that end without an error and with
// EXPECT articles count.
//
// Every thread first makes one call of its own, untimed, so that the timed part measures
// logins after the first one (the salted password's keys are then cached).
//
// Usage: bench_store_load HOST PORT USER DBNAME CLIENTS THREADS SECONDS EXPECT
// The password comes from DB_PASSWORD or DB_PASSWORD_FILE, as for the server.
//
// Prints one line:
//   RESULT calls/s good bad 0 p50 p90 p99 cpu user
// with the latencies in milliseconds, cpu the process's own CPU milliseconds (user + system)
// per good call over the timed part and user its user-space part.

#include "bench/arguments.hpp"
#include "internal/database/articles.hpp"
#include "internal/database/database.hpp"
#include "platform/base/memory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace database = web::database;
using Clock = std::chrono::steady_clock;
using web::bench::ParseCount;

struct Settings {
  std::string host;
  int port = 0;
  std::string user;
  std::string dbname;
  std::optional<web::pgclient::Secret> password;
  std::size_t expect = 0;

  std::optional<std::string_view> Password() const {
    if (!password) return std::nullopt;
    return password->View();
  }
};

// What one client coroutine saw: the latencies of its good calls and its bad ones.
struct Tally {
  std::vector<double> latenciesMs;
  long bad = 0;
};

// One call as a page makes it: open a handle, read the day, close the handle.
web::Task<bool> oneCall(const Settings& s) {
  auto [store, connectErr] = database::ConnectWith(s.host, s.port, s.user, s.Password(), s.dbname);
  if (connectErr) co_return false;
  auto [articles, err] = co_await database::ArticlesForDay(store, web::Now());
  store.Close();
  co_return !err && articles.size() == s.expect;
}

web::Task<> client(const Settings& s, Clock::time_point end, Tally& tally) {
  while (Clock::now() < end) {
    const auto start = Clock::now();
    const bool ok = co_await oneCall(s);  // GCC 12 mishandles co_await inside a condition
    if (ok) {
      tally.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } else {
      ++tally.bad;
    }
  }
}

web::Task<> warmUp(const Settings& s, std::atomic<int>& failures) {
  const bool ok = co_await oneCall(s);
  if (!ok) failures.fetch_add(1);
}

// Why a call fails: the error of one more call.
web::Task<> explain(const Settings& s, std::string& why) {
  auto [store, connectErr] = database::ConnectWith(s.host, s.port, s.user, s.Password(), s.dbname);
  if (connectErr) {
    why = connectErr.Text();
    co_return;
  }
  auto [articles, err] = co_await database::ArticlesForDay(store, web::Now());
  why = err ? err.Text()
            : std::to_string(articles.size()) + " articles, not " + std::to_string(s.expect);
}

// The process's CPU milliseconds so far: user, and user + system.
struct Cpu {
  double user = 0;
  double total = 0;
};
Cpu cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return {ms(u.ru_utime), ms(u.ru_utime) + ms(u.ru_stime)};
}

double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto i = std::min(sorted.size() - 1, static_cast<std::size_t>(sorted.size() * q));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0, clients = 0, threads = 0, seconds = 0, expect = 0;
  if (argc != 9 || !ParseCount(argv[2], port) || port > 65535 || !ParseCount(argv[5], clients) ||
      clients == 0 || !ParseCount(argv[6], threads) || threads == 0 || !ParseCount(argv[7], seconds) ||
      seconds == 0 || !ParseCount(argv[8], expect)) {
    std::fprintf(stderr, "usage: bench_store_load HOST PORT USER DBNAME CLIENTS THREADS SECONDS EXPECT\n");
    return 2;
  }
  web::KeepFreedMemory();  // as the server does
  auto [password, passwordErr] = database::ReadPasswordSetting();
  if (passwordErr) {
    std::fprintf(stderr, "bench_store_load: %s\n", passwordErr.Text().c_str());
    return 1;
  }
  const Settings settings{argv[1], static_cast<int>(port), argv[3], argv[4], std::move(password),
                          static_cast<std::size_t>(expect)};

  // One io_context per thread, as the server runs its I/O threads. Each thread makes its
  // first call, then all start the timed part together on the same threads, so that every
  // login of the timed part finds the keys cached.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (long t = 0; t < threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
  std::atomic<int> failures{0};
  std::vector<Tally> tallies(static_cast<std::size_t>(clients));
  Cpu cpuBefore;
  Clock::time_point start, end;
  std::barrier ready(threads, [&]() noexcept {
    cpuBefore = cpuMs();
    start = Clock::now();
    end = start + std::chrono::seconds(seconds);
  });
  std::vector<std::thread> running;
  for (long t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      asio::io_context& ctx = *contexts[static_cast<std::size_t>(t)];
      asio::co_spawn(ctx, warmUp(settings, failures), asio::detached);
      ctx.run();
      ready.arrive_and_wait();
      if (failures.load() != 0) return;
      for (long c = t; c < clients; c += threads) {
        asio::co_spawn(ctx, client(settings, end, tallies[static_cast<std::size_t>(c)]),
                       asio::detached);
      }
      ctx.restart();
      ctx.run();
    });
  }
  for (std::thread& th : running) th.join();
  if (failures.load() != 0) {
    asio::io_context io(1);
    std::string why;
    asio::co_spawn(io, explain(settings, why), asio::detached);
    io.run();
    std::fprintf(stderr, "bench_store_load: the first call failed: %s\n", why.c_str());
    return 1;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const Cpu cpuAfter = cpuMs();

  std::vector<double> all;
  long bad = 0;
  for (const Tally& t : tallies) {
    all.insert(all.end(), t.latenciesMs.begin(), t.latenciesMs.end());
    bad += t.bad;
  }
  std::sort(all.begin(), all.end());
  const double good = static_cast<double>(all.size());
  const double n = good > 0 ? good : 1;
  std::printf("RESULT %.1f %zu %ld 0 %.2f %.2f %.2f %.3f %.3f\n", good / elapsed, all.size(), bad,
              percentile(all, 0.5), percentile(all, 0.9), percentile(all, 0.99),
              (cpuAfter.total - cpuBefore.total) / n, (cpuAfter.user - cpuBefore.user) / n);
  return 0;
}
