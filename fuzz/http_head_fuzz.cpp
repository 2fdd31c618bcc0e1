// The request-head rules over arbitrary bytes: finding the end of a head (whole or in two
// parts), parsing it, the early answers, percent-decoding and the chunked body reader (whole
// or byte by byte). Properties: the parts give what the whole gives, and nothing parsed
// breaks the shape of what the server writes back.

#include "fuzz/check.hpp"
#include "platform/httpserver/internal/chunked.hpp"
#include "platform/httpserver/internal/head.hpp"
#include "platform/httpserver/internal/status.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace web::httpserver;
using namespace web::httpserver::internal;


void fuzzHead(std::string_view data, std::size_t cut) {
  HeadScanner whole;
  const std::size_t len = whole.Scan(data);
  HeadScanner parts;
  std::size_t got = parts.Scan(data.substr(0, cut));
  if (got == 0) got = parts.Scan(data);
  FUZZ_CHECK(got == len && parts.Skipped() == whole.Skipped() && parts.Started() == whole.Started());
  if (len == 0) return;
  FUZZ_CHECK(len <= data.size() && whole.Skipped() <= len);

  const ParsedHead ph = ParseHead(data.substr(whole.Skipped(), len - whole.Skipped()));
  FUZZ_CHECK(ph.status == 0 || ph.status == 400 || ph.status == 417 || ph.status == 501 ||
        ph.status == 505);
  if (ph.status == 0 || ph.status == 417) {
    FUZZ_CHECK(IsToken(ph.req.method));
    FUZZ_CHECK(ph.req.major == 1 && ph.req.minor >= 0 && ph.req.minor <= 9);
    if (ph.req.form == TargetForm::kOrigin) FUZZ_CHECK(ph.req.path.starts_with('/'));
  } else {
    // The early answer is one head, whatever the detail held.
    const std::string answer = EarlyAnswer(ph.status, ph.detail, HttpDate());
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 " + std::to_string(ph.status) + " "));
    const std::size_t end = answer.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string::npos);
    for (std::size_t i = 0; i < end; ++i) {
      if (answer[i] == '\n') FUZZ_CHECK(i > 0 && answer[i - 1] == '\r');
      if (answer[i] == '\r') FUZZ_CHECK(answer[i + 1] == '\n');
    }
  }
}

struct ChunkOutcome {
  ChunkedReader::State state = ChunkedReader::State::kMore;
  std::size_t consumed = 0;
  std::uint64_t declared = 0;
};

ChunkOutcome feedWhole(std::string_view data) {
  ChunkedReader r;
  ChunkOutcome o;
  while (true) {
    const ChunkedReader::Step s = r.Feed(data.substr(o.consumed));
    o.consumed += s.consumed;
    o.state = s.state;
    if (s.state != ChunkedReader::State::kMore || s.consumed == 0) break;
  }
  o.declared = r.Declared();
  return o;
}

// As the connection feeds it: the unconsumed input, one more byte at a time.
ChunkOutcome feedBytewise(std::string_view data) {
  ChunkedReader r;
  ChunkOutcome o;
  for (std::size_t have = 0; have <= data.size(); ++have) {
    while (true) {
      const ChunkedReader::Step s = r.Feed(data.substr(o.consumed, have - o.consumed));
      o.consumed += s.consumed;
      o.state = s.state;
      if (s.state != ChunkedReader::State::kMore || s.consumed == 0) break;
    }
    if (o.state != ChunkedReader::State::kMore) break;
  }
  o.declared = r.Declared();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  const std::size_t cut = in.ConsumeIntegral<std::uint16_t>();
  const bool chunked = in.ConsumeBool();
  const std::string rest = in.ConsumeRemainingBytesAsString();
  const std::string_view data = rest;
  if (chunked) {
    const ChunkOutcome a = feedWhole(data);
    const ChunkOutcome b = feedBytewise(data);
    FUZZ_CHECK(a.state == b.state && a.declared == b.declared);
    if (a.state != ChunkedReader::State::kError) FUZZ_CHECK(a.consumed == b.consumed);
    FUZZ_CHECK(a.consumed <= data.size());
    return 0;
  }
  fuzzHead(data, cut % (data.size() + 1));
  std::string decoded;
  if (PercentDecode(data, decoded)) FUZZ_CHECK(decoded.size() <= data.size());
  return 0;
}
