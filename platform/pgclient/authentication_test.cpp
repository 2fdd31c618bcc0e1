/*
 * Checks how the login state machine answers sequences of server authentication requests, without
 * any socket. Each table row lists request bodies; answerAll feeds them to a fresh Authentication,
 * plays the server's part in the SCRAM exchange where it needs the client's nonce, and hands back
 * the last answer. The test then compares that answer's kind and text and the stage reached. An
 * answer other than a reply has to be the last one of its row.
 */
#include "platform/pgclient/internal/authentication.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace web::pgclient::internal {
namespace {

using Answer = Authentication::Answer;
using Stage = Authentication::Stage;

// Builds a request body: the code as four bytes, highest first, then the method's data. Code 10
// becomes 0, 0, 0, 10. The shifts work on an unsigned copy, and the cast to char keeps the low
// eight bits of each.
std::string request(std::int32_t code, std::string rest = {}) {
  const auto bits = static_cast<std::uint32_t>(code);
  std::string body;
  for (const int shift : {24, 16, 8, 0}) body.push_back(static_cast<char>(bits >> shift));
  return body + rest;
}

const std::string kOk = request(0);
const std::string kMd5 = request(5, "salt");
// The length is given because the text holds NULs, at the first of which a plain C string would
// end: 13 characters for the name, one NUL to end it and one to end the list of mechanisms.
const std::string kSasl = request(10, std::string("SCRAM-SHA-256\0\0", 15));
// Stands for the server's challenge: the step that reads it finds the client's nonce in the
// initial response and extends it.
const std::string kChallenge = "challenge";
const std::string kOutcome = request(12, "v=AAAA");

Config withPassword(std::string password) {
  Config config;
  config.user = "tester";
  config.password = Secret(password);
  return config;
}

// Runs the requests in order and returns the answer to the last, the derivation of a SASL
// challenge included; an answer that ends the login before the last request fails the test.
Answer answerAll(Authentication& auth, const std::vector<std::string>& requests) {
  Answer answer;
  std::string nonce;
  for (std::size_t k = 0; k < requests.size(); ++k) {
    // Only a reply lets the exchange go on. Without this check a row could stop early and still
    // pass on an answer that its later requests never produced.
    if (k > 0 && answer.kind != Answer::kReply) {
      ADD_FAILURE() << "request " << k << " follows an answer that ended the login: "
                    << answer.text;
      return answer;
    }
    std::string body = requests[k];
    // SCRAM requires the server's nonce to begin with the client's, which is new in each run, so
    // the challenge can be built only now. Before SASL has begun the nonce is empty, which does no
    // harm: the row that does this expects a refusal for the order of the messages.
    if (body == kChallenge) body = request(11, "r=" + nonce + "srv,s=c2FsdA==,i=4096");
    answer = auth.Request(body);
    // A challenge yields no reply by itself: DeriveSome is called until it reports that the key is
    // ready, and only then is Proof asked for the answer.
    if (answer.kind == Answer::kDerive) {
      while (!auth.DeriveSome(1000)) {
      }
      answer = auth.Proof();
    }
    // The nonce is what follows "r=" up to the end of the initial response. After a proof this
    // picks up more than the nonce, but a second challenge is expected to be turned down for its
    // place in the exchange.
    if (const std::size_t at = answer.text.find("r="); at != std::string::npos) {
      nonce = answer.text.substr(at + 2);
    }
  }
  return answer;
}

TEST(Authentication, EachRequestIsAnsweredByWhereTheExchangeStands) {
  struct Case {
    const char* name;
    std::string password;
    std::vector<std::string> requests;
    Answer::Kind want;
    std::string text;  // the error, or how the reply begins
    Stage stage;
  };
  const std::string noProof =
      "SCRAM authentication failed: the server accepted the login without proving that it knows "
      "the password";
  // kFault marks requests that are malformed or out of turn, kRefused a well-formed one with which
  // the login cannot go on, such as a missing password or an unsupported method. In every row that
  // ends in either, the stage expected is the one reached before the failing request. An
  // acceptance during SASL is refused until the server has proved that it knows the password,
  // whether or not the client's proof has been sent.
  const Case cases[] = {
      {"trust", "", {kOk}, Answer::kReply, "", Stage::kAccepted},
      {"md5, then accepted", "pw", {kMd5, kOk}, Answer::kReply, "", Stage::kAccepted},
      {"md5 response", "pw", {kMd5}, Answer::kReply, "p", Stage::kAwaiting},
      {"md5 without a password", "", {kMd5}, Answer::kRefused,
       "the server asks for a password and none was given", Stage::kAwaiting},
      {"md5 with a short salt", "pw", {request(5, "abc")}, Answer::kFault, "malformed md5 request",
       Stage::kAwaiting},
      {"a request after acceptance", "", {kOk, kOk}, Answer::kFault,
       "unexpected authentication request", Stage::kAccepted},
      {"a body too short for a code", "", {"abc"}, Answer::kFault,
       "unexpected authentication request", Stage::kAwaiting},
      {"AuthenticationOk with bytes after the code", "", {request(0, "x")}, Answer::kFault,
       "malformed AuthenticationOk", Stage::kAwaiting},
      {"SASL initial response", "pw", {kSasl}, Answer::kReply, "p", Stage::kSaslStarted},
      {"SASL without a password", "", {kSasl}, Answer::kRefused,
       "the server asks for a password and none was given", Stage::kAwaiting},
      {"SASL asked twice", "pw", {kSasl, kSasl}, Answer::kFault, "malformed SASL request",
       Stage::kSaslStarted},
      {"a challenge before SASL began", "pw", {kChallenge}, Answer::kFault,
       "unexpected SASL challenge", Stage::kAwaiting},
      {"the proof", "pw", {kSasl, kChallenge}, Answer::kReply, "p", Stage::kSaslProved},
      {"a second challenge", "pw", {kSasl, kChallenge, kChallenge}, Answer::kFault,
       "unexpected SASL challenge", Stage::kSaslProved},
      {"an outcome before the proof", "pw", {kSasl, kOutcome}, Answer::kFault,
       "unexpected SASL outcome", Stage::kSaslStarted},
      {"accepted before the proof", "pw", {kSasl, kOk}, Answer::kRefused, noProof,
       Stage::kSaslStarted},
      {"accepted with the proof unverified", "pw", {kSasl, kChallenge, kOk}, Answer::kRefused,
       noProof, Stage::kSaslProved},
      {"a signature that does not verify", "pw", {kSasl, kChallenge, kOutcome}, Answer::kRefused,
       "SCRAM authentication failed: the server's signature does not verify", Stage::kSaslProved},
      {"md5 during SASL is answered", "pw", {kSasl, kMd5}, Answer::kReply, "p",
       Stage::kSaslStarted},
      {"GSSAPI", "", {request(7)}, Answer::kRefused,
       "the server asks for GSSAPI authentication, which is not supported", Stage::kAwaiting},
      {"an unknown method", "", {request(42)}, Answer::kRefused,
       "the server asks for an unknown authentication method (42)", Stage::kAwaiting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Config config = withPassword(c.password);
    // Each row gets its own object, as the stage and the SASL exchange carry over from one request
    // to the next.
    Authentication auth(config);
    const Answer answer = answerAll(auth, c.requests);
    EXPECT_EQ(answer.kind, c.want) << answer.text;
    if (c.want == Answer::kReply) {
      // Replies are compared by their beginning only, because SCRAM ones contain a random nonce;
      // "p" is the type byte of the protocol's password and SASL responses.
      EXPECT_TRUE(answer.text.starts_with(c.text)) << answer.text;
      // Every text starts with an empty one, so this line is what makes an empty expectation mean
      // that nothing is to be sent, as after a plain acceptance.
      EXPECT_EQ(answer.text.empty(), c.text.empty()) << answer.text;
    } else {
      EXPECT_EQ(answer.text, c.text);
    }
    EXPECT_EQ(auth.CurrentStage(), c.stage);
  }
}

}  // namespace
}  // namespace web::pgclient::internal
