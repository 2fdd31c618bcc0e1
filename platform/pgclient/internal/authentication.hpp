#pragma once

// The authentication of one login: the answer to each request the server sends, and where
// the exchange stands.

#include "platform/pgclient/internal/scram.hpp"
#include "platform/pgclient/pgclient.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace web::pgclient::internal {

class Authentication {
 public:
  // Where the exchange stands; it only moves forward. The SASL stages follow the one
  // mechanism offered, SCRAM-SHA-256.
  enum class Stage {
    kAwaiting,      // no request yet, or the md5 response sent
    kSaslStarted,   // the initial response sent; the server's challenge is awaited
    kSaslDeriving,  // the challenge read; the keys are being derived
    kSaslProved,    // the proof sent; the server's outcome is awaited
    kSaslVerified,  // the server proved that it knows the password
    kAccepted,      // AuthenticationOk came
  };

  // What a request asks of the login.
  struct Answer {
    enum Kind {
      kReply,    // send `text` (nothing when empty) and read on
      kDerive,   // run DeriveSome until it returns true, then take Proof's answer
      kFault,    // the server broke the protocol: `text` says how
      kRefused,  // the login cannot succeed: `text` is the whole error
    } kind = kReply;
    std::string text{};
  };

  // `config` must outlive the exchange.
  explicit Authentication(const Config& config) : config_(config) {}
  Authentication(const Authentication&) = delete;
  Authentication& operator=(const Authentication&) = delete;

  // Answers one Authentication message, given its body.
  Answer Request(std::string_view body);

  // In kSaslDeriving: runs at most `rounds` iterations of the key derivation; true once it
  // has ended.
  bool DeriveSome(int rounds);

  // Once DeriveSome returned true: the message with the proof, or the reason there is none.
  Answer Proof();

  Stage CurrentStage() const noexcept { return stage_; }

 private:
  Answer Ok(std::string_view rest);
  Answer Md5(std::string_view rest);
  Answer SaslStart(std::string_view mechanisms);
  Answer SaslContinue(std::string_view serverFirst);
  Answer SaslFinal(std::string_view serverFinal);

  const Config& config_;
  std::optional<ScramClient> scram_;  // the SASL exchange, once the server asked for one
  Stage stage_ = Stage::kAwaiting;
};

}  // namespace web::pgclient::internal
