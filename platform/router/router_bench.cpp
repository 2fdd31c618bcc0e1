// The router's own share of a request: cleaning, matching and the variables, per path.

#include "platform/router/router.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace web::router {
namespace {

Task<> noPage(httpserver::ResponseWriter&, const httpserver::Request&) { co_return; }

Router realRows() {
  Router r;
  (void)r.Handle("/", noPage);
  (void)r.Handle("/{id:[0-9]+}/{slug}", noPage);
  return r;
}

// Follows the order in Serve: a path that is not clean is never matched. DoNotOptimize keeps the
// result alive so that the work is not removed.
void cleanAndFind(benchmark::State& state, std::string path) {
  const Router r = realRows();
  // Shared by all iterations, so its storage can be reused.
  Vars vars;
  for (auto _ : state) {
    const std::string clean = CleanPath(path);
    benchmark::DoNotOptimize(clean == path ? r.Find(path, vars) : nullptr);
  }
}

BENCHMARK_CAPTURE(cleanAndFind, home, std::string("/"));
BENCHMARK_CAPTURE(cleanAndFind, article, std::string("/12345/a-long-article-title-of-some-words"));
// Clean, but no row takes it, so both expressions are tried.
BENCHMARK_CAPTURE(cleanAndFind, notFound, std::string("/nope"));
// The double slash makes the clean form differ, so this measures CleanPath and the comparison
// alone.
BENCHMARK_CAPTURE(cleanAndFind, redirect, std::string("/12//a-long-article-title-of-some-words"));

}  // namespace
}  // namespace web::router

BENCHMARK_MAIN();
