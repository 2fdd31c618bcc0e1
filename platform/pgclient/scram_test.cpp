/*
 * Checks the SCRAM client, SASLprep, the md5 response and base64 against fixed vectors, so a
 * changed byte in a message to the server shows up. Apart from the nonce test, the SCRAM tests
 * give the client a fixed nonce, which makes its messages repeatable, and play the server with
 * literals. Derived keys outlive the client that made them, so tests that care whether keys are
 * derived or found use a salt of their own and do not depend on which test ran before. An Error
 * that converts to true means failure.
 */
#include "platform/pgclient/internal/scram.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace web::pgclient {
namespace {

// The SCRAM-SHA-256 exchange of RFC 7677, section 3.
constexpr std::string_view kClientNonce = "rOprNGfwEbeRWgbNEkqO";
constexpr std::string_view kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr std::string_view kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
// The server signature printed in the RFC does not follow from its own keys (only its first
// 18 bytes agree); this is the one the keys give, checked with an independent implementation.
constexpr std::string_view kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

TEST(ScramClient, MatchesTheRfc7677Exchange) {
  // Twice on one thread: the second run takes its keys from the cache and must agree.
  for (int run = 0; run < 2; ++run) {
    ScramClient scram("user", "pencil", std::string(kClientNonce));
    EXPECT_EQ(scram.ClientFirst(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
    auto [clientFinal, err] = scram.ClientFinal(kServerFirst);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(clientFinal, kClientFinal);
    // Comparing the text and not just the Error makes a failing run print its reason.
    EXPECT_EQ(scram.VerifyServerFinal(kServerFinal).Text(), "") << run;
  }
}

TEST(ScramClient, StageMovesForwardOnlyWhenAStepSucceeds) {
  using Stage = ScramClient::Stage;
  // A salt and count no other test uses: the first client derives, the second hits the cache.
  constexpr std::string_view kFresh = "r=rOprNGfwEbeRWgbNEkqOsrv,s=c3RhZ2U=,i=4100";
  {
    ScramClient scram("user", "pencil", std::string(kClientNonce));
    EXPECT_EQ(scram.CurrentStage(), Stage::kClientFirst);
    EXPECT_TRUE(scram.VerifyServerFinal(kServerFinal));
    EXPECT_EQ(scram.CurrentStage(), Stage::kClientFirst) << "a verdict before the proof";
    ASSERT_FALSE(scram.ReadServerFirst(kFresh));
    EXPECT_EQ(scram.CurrentStage(), Stage::kDeriving);
    // One iteration of the 4100 is not enough, so the call reports unfinished work; the next call,
    // with a far larger allowance, must complete the rest.
    EXPECT_FALSE(scram.DeriveSome(1));
    EXPECT_EQ(scram.CurrentStage(), Stage::kDeriving);
    EXPECT_TRUE(scram.DeriveSome(ScramClient::kMaxIterations));
    EXPECT_EQ(scram.CurrentStage(), Stage::kKeysReady);
  }
  {
    ScramClient cached("user", "pencil", std::string(kClientNonce));
    ASSERT_FALSE(cached.ReadServerFirst(kFresh));
    EXPECT_EQ(cached.CurrentStage(), Stage::kKeysReady) << "keys from the cache";
    // The repeated message must be refused without costing the client the keys it already has.
    EXPECT_TRUE(cached.ReadServerFirst(kFresh));
    EXPECT_EQ(cached.CurrentStage(), Stage::kKeysReady) << "a second server-first";
  }
  ScramClient scram("user", "pencil", std::string(kClientNonce));
  ASSERT_FALSE(scram.ClientFinal(kServerFirst).err);
  EXPECT_EQ(scram.CurrentStage(), Stage::kProofSent);
  // The leading 7 in place of 6 turns the first signature byte from 0xea into 0xee. The refusal
  // must not end the exchange: the true signature is still accepted afterwards.
  EXPECT_TRUE(scram.VerifyServerFinal("v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
  EXPECT_EQ(scram.CurrentStage(), Stage::kProofSent) << "a forged signature";
  ASSERT_FALSE(scram.VerifyServerFinal(kServerFinal));
  EXPECT_EQ(scram.CurrentStage(), Stage::kVerified);
}

TEST(ScramClient, CachesKeysPerPasswordSaltAndIterationCount) {
  // Computed independently; each differs from the RFC exchange (cached by the test above and
  // again here) in one part of the cache key only.
  struct Case {
    const char* name;
    const char* password;
    std::string_view serverFirst;
    std::string_view clientFinal;
  };
  // If the cache lookup ignored the salt, the count or the password, the matching case would get
  // the keys of the RFC exchange and its proof would differ from the literal.
  const Case cases[] = {
      {"other salt", "pencil", "r=rOprNGfwEbeRWgbNEkqOsrv,s=c2FsdA==,i=4096",
       "c=biws,r=rOprNGfwEbeRWgbNEkqOsrv,p=vieMsyYgR/2rro95yvUgiF9SBOV1fsrbt9qZDqLyz4c="},
      {"other iteration count", "pencil",
       "r=rOprNGfwEbeRWgbNEkqOsrv,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4097",
       "c=biws,r=rOprNGfwEbeRWgbNEkqOsrv,p=QHd0HuBkFTeTjmaiIkY5f52hSOUX28P6CiehWLNQGDE="},
      {"other password", "pencil2", "r=rOprNGfwEbeRWgbNEkqOsrv,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "c=biws,r=rOprNGfwEbeRWgbNEkqOsrv,p=SZG9pw1U5beGPAb8BWfi140n6VfE840FvRXpp+CHh5Q="},
  };
  // Round 0 goes through all four sets of keys and round 1 asks for them again, so answers from
  // the cache are held against the same literals as derived ones.
  for (int round = 0; round < 2; ++round) {
    {
      ScramClient scram("user", "pencil", std::string(kClientNonce));
      ASSERT_EQ(scram.ClientFinal(kServerFirst).value, kClientFinal);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ScramClient scram("user", c.password, std::string(kClientNonce));
      EXPECT_EQ(scram.ClientFinal(c.serverFirst).value, c.clientFinal) << round;
    }
  }
}

TEST(ScramClient, PreparesThePasswordWhetherItsKeysAreDerivedOrCached) {
  // A soft hyphen maps to nothing, so both passwords prove "pencil"; each is cached under
  // its own text. A salt no other test uses.
  constexpr std::string_view kFresh = "r=rOprNGfwEbeRWgbNEkqOsrv,s=cHJlcGFyZWQ=,i=4096";
  std::string want;
  {
    ScramClient scram("user", "pencil", std::string(kClientNonce));
    want = scram.ClientFinal(kFresh).value;
  }
  // A failed ClientFinal leaves the value empty, and without this check the loop below could pass
  // by comparing empty with empty.
  ASSERT_FALSE(want.empty());
  for (int run = 0; run < 2; ++run) {
    // The literal is split after \xad because the c of "cil" is a hex digit and would be read as
    // part of the escape.
    for (const std::string_view password : {"pen\xc2\xad""cil", "pencil"}) {
      ScramClient scram("user", password, std::string(kClientNonce));
      EXPECT_EQ(scram.ClientFinal(kFresh).value, want) << password << " run " << run;
    }
  }
}

TEST(ScramClient, KeysDerivedOnOneThreadServeTheOthers) {
  // A salt no other test uses.
  constexpr std::string_view kFresh = "r=rOprNGfwEbeRWgbNEkqOsrv,s=dGhyZWFkcw==,i=4096";
  std::string derived;
  // Joined before the other threads start, so the keys are complete by then and come from a thread
  // that has already ended.
  std::thread([&] {
    ScramClient scram("user", "pencil", std::string(kClientNonce));
    derived = scram.ClientFinal(kFresh).value;
  }).join();
  ASSERT_FALSE(derived.empty());
  std::vector<std::thread> threads;
  // Both vectors get their full size before a thread starts and do not grow after that. Each
  // thread writes only its own slot, and the joins come before the reads, so no lock is needed.
  std::vector<std::string> finals(4);
  std::vector<ScramClient::Stage> stages(finals.size());
  for (std::size_t k = 0; k < finals.size(); ++k) {
    threads.emplace_back([&, k] {
      ScramClient scram("user", "pencil", std::string(kClientNonce));
      // On an error finals[k] stays empty, which the comparison with the non-empty derived message
      // then reports.
      if (scram.ReadServerFirst(kFresh)) return;
      // Read before ClientFinal, which moves the stage on. It shows that reading the server-first
      // message alone was enough to have the keys.
      stages[k] = scram.CurrentStage();
      finals[k] = scram.ClientFinal().value;
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t k = 0; k < finals.size(); ++k) {
    EXPECT_EQ(stages[k], ScramClient::Stage::kKeysReady) << "thread " << k;
    EXPECT_EQ(finals[k], derived) << "thread " << k;
  }
}

TEST(ScramClient, RejectsAForgedOrMalformedServer) {
  struct Case {
    const char* name;
    std::string_view serverFinal;
    std::string want;
  };
  // The short signature has 40 base64 characters, which is 30 bytes and not 32, while "!!!!" has a
  // valid length but no base64 character. Both must give the same text as a wrong signature.
  const Case cases[] = {
      {"first byte of the signature changed", "v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=",
       "SCRAM authentication failed: the server's signature does not verify"},
      {"the signature as the RFC prints it", "v=6rriTRBi23WpRR/wtup+mMhK1tbvQXzzS9rO4Wih4aU=",
       "SCRAM authentication failed: the server's signature does not verify"},
      {"signature of the wrong size", "v=6rriTRBi23WpRR/wtup+mMhK1tbvQXzzS9rO4Wih",
       "SCRAM authentication failed: the server's signature does not verify"},
      {"not base64", "v=!!!!",
       "SCRAM authentication failed: the server's signature does not verify"},
      {"no verifier", "x=1", "SCRAM authentication failed: malformed server-final message"},
      {"empty", "", "SCRAM authentication failed: malformed server-final message"},
      {"server error", "e=invalid-proof",
       "SCRAM authentication failed: the server reports \"invalid-proof\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScramClient scram("user", "pencil", std::string(kClientNonce));
    // The proof has to be made first, or a verdict would be refused for coming too early and not
    // for its content.
    ASSERT_FALSE(scram.ClientFinal(kServerFirst).err);
    EXPECT_EQ(scram.VerifyServerFinal(c.serverFinal).Text(), c.want);
  }

  ScramClient early("user", "pencil", std::string(kClientNonce));
  EXPECT_TRUE(early.VerifyServerFinal(kServerFinal)) << "a verdict before the proof was sent";

  // Each message breaks one rule for the nonce, the salt, the count or the order of attributes.
  // The count 99999999999 is beyond a 32-bit int, and the m= extension pushes the nonce out of
  // first place.
  const std::string_view badFirsts[] = {
      "r=someoneElsesNonce,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
      "r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",  // nothing added by the server
      "r=rOprNGfwEbeRWgbNEkqOxyz,s=,i=4096",
      "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0",
      "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=-1",
      "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999999",
      "m=ext,r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
      "r=rOprNGfwEbeRWgbNEkqOxyz,i=4096",
  };
  for (const std::string_view first : badFirsts) {
    ScramClient scram("user", "pencil", std::string(kClientNonce));
    EXPECT_TRUE(scram.ClientFinal(first).err) << first;
  }
}

TEST(ScramClient, MakesAFreshNonceEachTime) {
  ScramClient a("", "pw");
  ScramClient b("", "pw");
  ASSERT_FALSE(a.Err());
  EXPECT_TRUE(a.ClientFirst().starts_with("n,,n=,r="));
  EXPECT_EQ(a.ClientFirst().size(), 8u + 24u);  // 18 random bytes in base64
  EXPECT_NE(a.ClientFirst(), b.ClientFirst());
}

TEST(SaslPrep, PreparesOrKeepsTheRawPassword) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // Literals are split where the next character is a hex digit, such as b or 1, which would
  // otherwise lengthen the escape. The bidi case has a right-to-left letter followed by a digit;
  // stringprep wants such text to end in a right-to-left letter too.
  const Case cases[] = {
      {"ASCII unchanged", "pencil Pencil", "pencil Pencil"},
      {"soft hyphen mapped to nothing", "I\xc2\xadX", "IX"},
      {"no-break space mapped to a blank",
       "a\xc2\xa0"
       "b",
       "a b"},
      {"compatibility form normalised", "\xe2\x85\xa8", "IX"},
      {"feminine ordinal normalised", "\xc2\xaa", "a"},
      {"letters that need nothing", "\xc5\xa0\xc4\x91\xc5\xbe\xc4\x87\xc4\x8d Zdravo",
       "\xc5\xa0\xc4\x91\xc5\xbe\xc4\x87\xc4\x8d Zdravo"},
      {"prohibited control character: raw",
       "a\x07"
       "b",
       "a\x07"
       "b"},
      {"bidi violation: raw",
       "\xd8\xa7"
       "1",
       "\xd8\xa7"
       "1"},
      {"invalid UTF-8: raw", "ab\xff\xfe", "ab\xff\xfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SaslPrep(c.in).View(), c.want);
  }
}

TEST(Md5Password, HashesPasswordUserAndSalt) {
  // The byte 0xff is not valid UTF-8 text, so the expected hash also shows that the salt is taken
  // as raw bytes.
  const unsigned char salt[4] = {1, 2, 3, 0xff};
  EXPECT_EQ(Md5Password("kronara", "secret pw", salt), "mdefdad17b6b41cf2a370018c92d761f4e1");
}

TEST(Base64, RoundTripsAndDecodesStrictly) {
  // Lengths 0 to 6 meet each remainder modulo 3, and so none, one and two padding characters.
  for (const std::string_view raw : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const auto bytes = std::span(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    auto [back, err] = Base64Decode(Base64Encode(bytes));
    ASSERT_FALSE(err);
    EXPECT_EQ(back, raw);
  }
  EXPECT_EQ(Base64Encode(std::span(reinterpret_cast<const unsigned char*>("foobar"), 6)),
            "Zm9vYmFy");
  // "Zg", "Zg=" and the text with a blank have lengths that are no multiple of 4. "Z===" starts
  // its padding too early, "Zg==Zg==" pads a group that is not the last, and "Zm=v" has a digit
  // after padding.
  for (const std::string_view bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v YmFy", "Zm=v"}) {
    EXPECT_TRUE(Base64Decode(bad).err) << bad;
  }
}

}  // namespace
}  // namespace web::pgclient
