#pragma once

// Password authentication: SCRAM-SHA-256 without channel binding, and the md5 response.

#include "platform/base/result.hpp"
#include "platform/pgclient/secret.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace web::pgclient {

// The password prepared by SASLprep (the stringprep profile for user names and passwords),
// or the password unchanged when it is not valid UTF-8 or preparation rejects it, as the
// server does. Every buffer of its own is wiped, on every path; ICU's working copies inside
// the preparation (on the stack, or on the heap for a long password) are beyond its reach.
Secret SaslPrep(std::string_view password);

// The client side of one SCRAM-SHA-256 exchange. The keys derived from the salted password
// are cached for the process, shared by its threads, for each (password, salt, iteration
// count), so a repeated login on any thread computes neither SASLprep nor PBKDF2; the cache
// never leaves the process and names its entries by a keyed digest, never by the password.
// The client's copy of the password is wiped as soon as the derivation has taken it (or the
// keys came from the cache); every copy of the keys is wiped when it is released.
class ScramClient {
 public:
  // The name of a cache entry: a digest of the password, salt and iteration count.
  using EntryId = SecretBytes<32>;

  // The largest iteration count accepted. Servers use 4096 unless configured otherwise, and
  // rarely more than 100,000; ten times that still derives in about half a second of
  // processor time, spread by DeriveSome, while a hostile server asking for 2^31 - 1 would
  // cost minutes of it.
  static constexpr int kMaxIterations = 1'000'000;

  // Where the exchange stands. It only moves forward; a failure (Err() tells) leaves it where
  // it was.
  enum class Stage {
    kClientFirst,  // the client-first message is ready; the server-first is awaited
    kDeriving,     // the server-first was read; the key derivation runs
    kKeysReady,    // the keys are derived (or came from the cache)
    kProofSent,    // the client-final message with the proof was made
    kVerified,     // the server's signature matched
  };

  // `clientNonce` empty: 18 random bytes, base64-encoded. `user` goes into the client-first
  // message (the server ignores it and uses the login's user; it may be empty).
  ScramClient(std::string_view user, std::string_view password, std::string clientNonce = {});
  ~ScramClient();
  ScramClient(const ScramClient&) = delete;
  ScramClient& operator=(const ScramClient&) = delete;

  // "n,,n=<user>,r=<nonce>"; empty when no random nonce could be made (Err() tells).
  const std::string& ClientFirst() const noexcept { return clientFirst_; }
  const Error& Err() const noexcept { return err_; }
  Stage CurrentStage() const noexcept { return stage_; }

  // Checks the server-first message: a nonce that extends the client's, a salt, and an
  // iteration count from 1 to kMaxIterations (above it: `SCRAM authentication failed: the
  // server asks for 5000000 iterations, more than the 1000000 this client allows`).
  Error ReadServerFirst(std::string_view serverFirst);

  // Runs at most `rounds` more iterations of the key derivation, so that a caller can let
  // other work run between slices; true once the derivation has ended (at once when the
  // process derived the same keys before), false while rounds remain. After a failure (Err()
  // tells) it is true as well.
  bool DeriveSome(int rounds);

  // The client-final message with the proof, once DeriveSome returned true.
  Result<std::string> ClientFinal();

  // ReadServerFirst, the whole derivation and ClientFinal in one call.
  Result<std::string> ClientFinal(std::string_view serverFirst);

  // Verifies the server's signature in the server-final message; any other content, an
  // error attribute or a signature that does not match fails. A match moves to kVerified.
  Error VerifyServerFinal(std::string_view serverFinal);

 private:
  struct Derivation;
  struct DerivationDeleter {
    void operator()(Derivation* d) const noexcept;
  };

  void FinishDerivation();

  Secret password_;  // as given; empty once the keys are derived or found
  std::string clientNonce_;
  std::string clientFirst_;
  std::string serverFirst_;  // as received, for the signatures
  std::string nonce_;        // the combined nonce
  std::string salt_;
  int iterations_ = 0;
  std::unique_ptr<Derivation, DerivationDeleter> derivation_;  // while PBKDF2 runs
  EntryId entryId_;
  bool named_ = false;  // entryId_ holds the name of this exchange's keys
  SecretBytes<32> clientKey_;
  SecretBytes<32> serverKey_;
  std::array<unsigned char, 32> serverSignature_{};
  Stage stage_ = Stage::kClientFirst;
  Error err_;
};

// The md5 response: "md5" + hex(md5(hex(md5(password + user)) + salt)).
std::string Md5Password(std::string_view user, std::string_view password,
                        std::span<const unsigned char, 4> salt);

// Base64 with padding, as SCRAM uses it. Decode is strict: no white space, correct padding.
std::string Base64Encode(std::span<const unsigned char> bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace web::pgclient
