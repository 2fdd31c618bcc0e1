#pragma once

// Password authentication: SCRAM-SHA-256 without channel binding, and the md5 response.

#include "platform/base/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace web::pgclient {

// The password prepared by SASLprep (the stringprep profile for user names and passwords),
// or the password unchanged when it is not valid UTF-8 or preparation rejects it, as the
// server does.
std::string SaslPrep(std::string_view password);

// The client side of one SCRAM-SHA-256 exchange. The salted password is cached per
// thread for each (prepared password, salt, iteration count), so a repeated login computes
// no PBKDF2; the cache never leaves the process.
class ScramClient {
 public:
  // `clientNonce` empty: 18 random bytes, base64-encoded. `user` goes into the client-first
  // message (the server ignores it and uses the login's user; it may be empty).
  ScramClient(std::string_view user, std::string_view password, std::string clientNonce = {});
  ~ScramClient();
  ScramClient(const ScramClient&) = delete;
  ScramClient& operator=(const ScramClient&) = delete;

  // "n,,n=<user>,r=<nonce>"; empty when no random nonce could be made (Err() tells).
  const std::string& ClientFirst() const noexcept { return clientFirst_; }
  const Error& Err() const noexcept { return err_; }

  // Checks the server-first message (nonce, salt, iteration count) and returns the
  // client-final message with the proof.
  Result<std::string> ClientFinal(std::string_view serverFirst);

  // Verifies the server's signature in the server-final message; any other content, an
  // error attribute or a signature that does not match fails.
  Error VerifyServerFinal(std::string_view serverFinal) const;

 private:
  std::string password_;  // prepared
  std::string clientNonce_;
  std::string clientFirst_;
  std::array<unsigned char, 32> serverSignature_{};
  bool haveSignature_ = false;
  Error err_;
};

// The md5 response: "md5" + hex(md5(hex(md5(password + user)) + salt)).
std::string Md5Password(std::string_view user, std::string_view password,
                        std::span<const unsigned char, 4> salt);

// Base64 with padding, as SCRAM uses it. Decode is strict: no white space, correct padding.
std::string Base64Encode(std::span<const unsigned char> bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace web::pgclient
