// What the database server sends besides row values: message framing, error and notice
// bodies, and the SCRAM login messages (base64 included). Properties: a frame never reaches
// past the bytes received and takes exactly its length; decoding never fails without an
// error value; base64 reads back what it wrote. Input: a selector byte, then the bytes.

#include "fuzz/check.hpp"
#include "platform/pgclient/internal/protocol.hpp"
#include "platform/pgclient/internal/scram.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace {

using namespace web::pgclient::internal;

void fuzzFrames(std::string_view in) {
  while (!in.empty()) {
    const Frame f = FrameMessage(in);
    if (f.status == FrameStatus::kInvalid) {
      FUZZ_CHECK(static_cast<bool>(f.err));
      return;
    }
    FUZZ_CHECK(f.size >= 5 && f.size <= kMaxMessageLength + 1);
    if (f.status == FrameStatus::kNeedMore) {
      FUZZ_CHECK(f.size > in.size() || in.size() < 5);
      return;
    }
    FUZZ_CHECK(f.size <= in.size() && f.size == 5 + f.message.body.size());
    FUZZ_CHECK(f.message.body.data() == in.data() + 5);
    auto [text, err] = DecodeServerError(f.message.body);
    FUZZ_CHECK(static_cast<bool>(err) || !text.empty());
    in.remove_prefix(f.size);
  }
}

// The iteration count a server-first message asks for; PBKDF2 takes time in proportion.
long long askedIterations(std::string_view serverFirst) {
  const std::size_t at = serverFirst.find(",i=");
  if (at == std::string_view::npos) return 0;
  long long n = 0;
  const std::string_view digits = serverFirst.substr(at + 3);
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

void fuzzScram(FuzzedDataProvider& in) {
  const std::string serverFirst = in.ConsumeRandomLengthString(512);
  const std::string serverFinal = in.ConsumeRemainingBytesAsString();
  // Counts above the limit are refused at once; those below it only make the run slow.
  const long long iterations = askedIterations(serverFirst);
  if (iterations > 4096 && iterations <= ScramClient::kMaxIterations) return;
  ScramClient client("u", "pencil", "rOprNGfwEbeRWgbNEkqO");
  auto [final, finalErr] = client.ClientFinal(serverFirst);
  if (iterations > ScramClient::kMaxIterations) FUZZ_CHECK(static_cast<bool>(finalErr));
  if (finalErr) {
    FUZZ_CHECK(final.empty() && !finalErr.Text().empty());
    return;
  }
  FUZZ_CHECK(final.starts_with("c=biws,r=rOprNGfwEbeRWgbNEkqO"));
  // A signature that only the real server can make is required.
  if (!serverFinal.starts_with("v=")) FUZZ_CHECK(static_cast<bool>(client.VerifyServerFinal(serverFinal)));
}

void fuzzBase64(std::string_view in) {
  auto [decoded, err] = Base64Decode(in);
  if (!err) FUZZ_CHECK(decoded.size() <= in.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  const std::string encoded = Base64Encode(std::span(bytes, in.size()));
  auto [back, backErr] = Base64Decode(encoded);
  FUZZ_CHECK(!backErr && back == in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: fuzzFrames(in.ConsumeRemainingBytesAsString()); break;
    case 1: fuzzScram(in); break;
    default: fuzzBase64(in.ConsumeRemainingBytesAsString()); break;
  }
  return 0;
}
