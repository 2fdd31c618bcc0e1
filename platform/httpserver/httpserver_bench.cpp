/*
 * Measures the request-head scanner, the head parser and the media-type sniffer on fixed inputs
 * held in memory, so no socket or handler takes part. Inputs are built before the timed loops, and
 * each result goes through DoNotOptimize so that the compiler can't drop the work. The
 * browser-like head is shared by the scan and parse cases, which makes their figures comparable.
 */
#include "platform/httpserver/internal/head.hpp"
#include "platform/httpserver/internal/sniff.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace web::httpserver::internal {
namespace {

const std::string kBrowserHead =
    "GET /12/some-title?p=2 HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8\r\n"
    "Accept-Language: bs,en-US;q=0.7,en;q=0.3\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: a=1; b=2; c=3\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

void BM_ScanHead(benchmark::State& state) {
  for (auto _ : state) {
    // A new scanner per pass, so no state carries over from the previous one.
    HeadScanner scan;
    benchmark::DoNotOptimize(scan.Scan(kBrowserHead));
  }
  // Total bytes over all iterations, from which the library reports throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBrowserHead.size()));
}
BENCHMARK(BM_ScanHead);

void BM_ParseHead(benchmark::State& state) {
  for (auto _ : state) {
    ParsedHead ph = ParseHead(kBrowserHead);
    benchmark::DoNotOptimize(ph);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBrowserHead.size()));
}
BENCHMARK(BM_ParseHead);

void BM_ParseHeadMinimal(benchmark::State& state) {
  // Just 27 bytes with a single field, so the time is mostly the parser's fixed cost per request.
  const std::string head = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  for (auto _ : state) {
    ParsedHead ph = ParseHead(head);
    benchmark::DoNotOptimize(ph);
  }
}
BENCHMARK(BM_ParseHeadMinimal);

void BM_SniffHtml(benchmark::State& state) {
  const std::string page = "<!DOCTYPE html>\n<html lang=\"bs\"><head><title>x</title></head><body>" +
                           std::string(600, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(SniffMediaType(page));
}
BENCHMARK(BM_SniffHtml);

// Text that matches no signature: every rule is tried and all 512 bytes are examined.
void BM_SniffPlainText(benchmark::State& state) {
  // 600 bytes is more than the 512 examined, so the input's length doesn't cut the work short.
  const std::string text(600, 'z');
  for (auto _ : state) benchmark::DoNotOptimize(SniffMediaType(text));
}
BENCHMARK(BM_SniffPlainText);

}  // namespace
}  // namespace web::httpserver::internal

BENCHMARK_MAIN();
