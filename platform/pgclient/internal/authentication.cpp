/*
 * Answers the server's authentication requests and tracks how far the login has come. Request
 * reads the code that opens the body and hands the remaining bytes to the handler for that method;
 * each handler checks its input and returns an Answer for the caller to act on. SCRAM runs through
 * SaslStart, SaslContinue, repeated DeriveSome calls, Proof and SaslFinal, with stage_ recording
 * each step. The final Ok is accepted either with no SASL exchange begun or after the server's own
 * proof was verified.
 */
#include "platform/pgclient/internal/authentication.hpp"

#include "platform/pgclient/internal/protocol.hpp"

#include <array>
#include <cstring>

namespace web::pgclient::internal {
namespace {

using Answer = Authentication::Answer;

constexpr std::string_view kScram = "SCRAM-SHA-256";

Answer reply(std::string message = {}) { return Answer{Answer::kReply, std::move(message)}; }
Answer fault(std::string text) { return Answer{Answer::kFault, std::move(text)}; }
Answer refused(std::string text) { return Answer{Answer::kRefused, std::move(text)}; }
Answer noPassword() { return refused("the server asks for a password and none was given"); }

// An empty result means the code is unknown, and Request then reports its number instead of a
// name.
std::string_view unsupportedName(std::int32_t code) {
  switch (code) {
    case auth::kKerberosV5: return "Kerberos V5";
    case auth::kScmCredential: return "SCM credentials";
    case auth::kGss: return "GSSAPI";
    case auth::kGssContinue: return "GSSAPI";
    case auth::kSspi: return "SSPI";
    default: return {};
  }
}

}  // namespace

Answer Authentication::Request(std::string_view body) {
  Cursor cur(body);
  const std::int32_t code = cur.Int32();
  // A body shorter than four bytes fails here, so the substr(4) below cannot throw. Once the login
  // is accepted, any further request is a protocol fault.
  if (cur.Failed() || stage_ == Stage::kAccepted) return fault("unexpected authentication request");
  const std::string_view rest = body.substr(4);
  switch (code) {
    case auth::kOk: return Ok(rest);
    case auth::kCleartextPassword:
      // Any local process can hold the port while the real server is down.
      return refused(
          "the server asks for a password in clear text, which this client refuses: whoever "
          "listens on the server's port would read it");
    case auth::kMd5Password: return Md5(rest);
    case auth::kSasl: return SaslStart(rest);
    case auth::kSaslContinue: return SaslContinue(rest);
    case auth::kSaslFinal: return SaslFinal(rest);
    default: break;
  }
  if (const std::string_view name = unsupportedName(code); !name.empty()) {
    return refused("the server asks for " + std::string(name) +
                   " authentication, which is not supported");
  }
  return refused("the server asks for an unknown authentication method (" +
                 std::to_string(code) + ")");
}

Answer Authentication::Ok(std::string_view rest) {
  if (!rest.empty()) return fault("malformed AuthenticationOk");
  // The stages between kAwaiting and kSaslVerified mean that SCRAM has begun but the server has
  // not yet shown that it knows the password, so an early OK ends the login.
  if (stage_ != Stage::kAwaiting && stage_ != Stage::kSaslVerified) {
    return refused(
        "SCRAM authentication failed: the server accepted the login without proving that it "
        "knows the password");
  }
  stage_ = Stage::kAccepted;
  return reply();
}

Answer Authentication::Md5(std::string_view rest) {
  Cursor cur(rest);
  const std::string_view bytes = cur.Bytes(4);
  // Must come before the memcpy: a failed Bytes returns an empty view with nothing to copy. It
  // also rejects bytes after the four of the salt.
  if (!cur.Done()) return fault("malformed md5 request");
  std::array<unsigned char, 4> salt{};
  std::memcpy(salt.data(), bytes.data(), salt.size());
  if (config_.password.empty()) return noPassword();
  return reply(PasswordMessage(Md5Password(config_.user, config_.password.View(), salt)));
}

Answer Authentication::SaslStart(std::string_view mechanisms) {
  Cursor cur(mechanisms);
  bool offered = false;
  std::string others;
  // The list is a run of NUL-terminated names closed by an empty one. A missing terminator makes
  // the cursor fail, which also ends the loop; the Done check below tells the two apart and
  // catches trailing bytes.
  for (;;) {
    const std::string_view mechanism = cur.CString();
    if (cur.Failed() || mechanism.empty()) break;
    if (mechanism == kScram) offered = true;
    if (!others.empty()) others += ", ";
    others += mechanism;
  }
  if (!cur.Done() || stage_ != Stage::kAwaiting) return fault("malformed SASL request");
  if (!offered) {
    return refused("the server offers no supported SASL mechanism (it offers: " + others + ")");
  }
  if (config_.password.empty()) return noPassword();
  scram_.emplace("", config_.password.View());
  if (scram_->Err()) return refused(scram_->Err().Text());
  stage_ = Stage::kSaslStarted;
  return reply(SaslInitialResponse(kScram, scram_->ClientFirst()));
}

// Reads the challenge but derives no keys. The caller gets kDerive and does that work in portions
// through DeriveSome.
Answer Authentication::SaslContinue(std::string_view serverFirst) {
  if (stage_ != Stage::kSaslStarted) return fault("unexpected SASL challenge");
  if (Error err = scram_->ReadServerFirst(serverFirst)) return refused(err.Text());
  stage_ = Stage::kSaslDeriving;
  return Answer{Answer::kDerive};
}

// Dereferences scram_, which is empty until SaslStart fills it, so this may be called only after a
// kDerive answer.
bool Authentication::DeriveSome(int rounds) { return scram_->DeriveSome(rounds); }

Answer Authentication::Proof() {
  auto [clientFinal, scramErr] = scram_->ClientFinal();
  if (scramErr) return refused(scramErr.Text());
  // SaslFinal accepts the server's outcome in this stage alone.
  stage_ = Stage::kSaslProved;
  return reply(SaslResponse(clientFinal));
}

Answer Authentication::SaslFinal(std::string_view serverFinal) {
  if (stage_ != Stage::kSaslProved) return fault("unexpected SASL outcome");
  if (Error err = scram_->VerifyServerFinal(serverFinal)) return refused(err.Text());
  // This is the stage that lets Ok accept a login made through SCRAM. The reply is empty because
  // the client has nothing left to send.
  stage_ = Stage::kSaslVerified;
  return reply();
}

}  // namespace web::pgclient::internal
