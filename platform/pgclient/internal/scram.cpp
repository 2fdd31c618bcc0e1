#include "platform/pgclient/internal/scram.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

namespace web::pgclient {

namespace {

using Key = SecretBytes<32>;
using EntryId = ScramClient::EntryId;

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ---- SASLprep -------------------------------------------------------------------------

struct ProfileCloser {
  void operator()(UStringPrepProfile* p) const { usprep_close(p); }
};

// Opened on the first call in each thread and closed at thread exit. If the profile cannot be
// opened, the null is kept, so later calls on that thread return null without another attempt.
UStringPrepProfile* saslPrepProfile() {
  thread_local const std::unique_ptr<UStringPrepProfile, ProfileCloser> profile = [] {
    UErrorCode status = U_ZERO_ERROR;
    UStringPrepProfile* p = usprep_openByType(USPREP_RFC4013_SASLPREP, &status);
    if (U_FAILURE(status)) p = nullptr;
    return std::unique_ptr<UStringPrepProfile, ProfileCloser>(p);
  }();
  return profile.get();
}

// Converts UTF-8 to UTF-16, applies SASLprep and converts back. Each of the three steps calls ICU
// twice, first without a buffer to learn the length and then with a buffer of that size. The
// output is touched only on success.
bool prepare(std::string_view password, Secret& out) {
  UStringPrepProfile* profile = saslPrepProfile();
  // ICU takes lengths as int32_t, and the bound keeps the casts below in range.
  if (profile == nullptr || password.size() > INT32_MAX / 4) return false;

  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, password.data(), static_cast<int32_t>(password.size()),
                &status);
  // A measuring call reports an overflow for any text that is not empty, so that status is
  // expected here and only other failures count.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  BasicSecret<char16_t> src(static_cast<std::size_t>(length));
  // ICU functions return at once when the status passed in already holds a failure, so the
  // expected overflow has to be cleared before each real call.
  status = U_ZERO_ERROR;
  u_strFromUTF8(src.data(), length, &length, password.data(), static_cast<int32_t>(password.size()),
                &status);
  // The buffer has no room for a closing NUL. ICU reports that as a warning, which U_FAILURE does
  // not count.
  if (U_FAILURE(status)) return false;

  // Normalisation can lengthen the text: preflight for the prepared length.
  UParseError parseError;
  status = U_ZERO_ERROR;
  const int32_t prepared =
      usprep_prepare(profile, src.data(), length, nullptr, 0, USPREP_DEFAULT, &parseError, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  BasicSecret<char16_t> dst(static_cast<std::size_t>(prepared));
  status = U_ZERO_ERROR;
  usprep_prepare(profile, src.data(), length, dst.data(), prepared, USPREP_DEFAULT, &parseError,
                 &status);
  if (U_FAILURE(status)) return false;

  int32_t utf8Length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &utf8Length, dst.data(), prepared, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  Secret text(static_cast<std::size_t>(utf8Length));
  status = U_ZERO_ERROR;
  u_strToUTF8(text.data(), utf8Length, &utf8Length, dst.data(), prepared, &status);
  if (U_FAILURE(status)) return false;
  out = std::move(text);
  return true;
}

// ---- key cache ------------------------------------------------------------------------

// The keys of the last few logins, shared by every thread of the process. An entry is named
// by an HMAC-SHA-256, under a random key made once per process, of the password as given (its
// preparation follows from it), the salt and the iteration count: the cache holds no copy of
// the password, and the name tells nothing about it to whoever lacks that key. One login takes
// the lock once or twice (a look-up, and after a derivation an addition), for well under a
// microsecond each, against the hundreds of microseconds of the login's round trips. Entries
// are replaced round robin and wiped when replaced and at exit.
class KeyCache {
 public:
  static constexpr std::size_t kEntries = 4;

  // Names (password, salt, iterations) in `id` and copies the keys cached under that name.
  // False when no entry has it, and `named` false as well when no name could be made (no
  // random key): such a login neither finds nor adds an entry.
  bool Find(std::string_view password, std::string_view salt, int iterations, EntryId& id,
            bool& named, Key& clientKey, Key& serverKey) {
    const std::lock_guard lock(mutex_);
    named = name(password, salt, iterations, id);
    if (!named) return false;
    for (const Entry& e : entries_) {
      if (e.used && CRYPTO_memcmp(e.id.data(), id.data(), id.size()) == 0) {
        clientKey.bytes = e.clientKey.bytes;
        serverKey.bytes = e.serverKey.bytes;
        return true;
      }
    }
    return false;
  }

  void Add(const EntryId& id, const Key& clientKey, const Key& serverKey) {
    const std::lock_guard lock(mutex_);
    Entry* slot = nullptr;
    for (Entry& e : entries_) {
      // Two threads that derived the same keys at once keep one entry.
      if (e.used && CRYPTO_memcmp(e.id.data(), id.data(), id.size()) == 0) slot = &e;
    }
    if (slot == nullptr) {
      slot = &entries_[next_];
      next_ = (next_ + 1) % kEntries;
    }
    slot->id.bytes = id.bytes;
    slot->clientKey.bytes = clientKey.bytes;
    slot->serverKey.bytes = serverKey.bytes;
    slot->used = true;
  }

  ~KeyCache() { EVP_MAC_CTX_free(mac_); }

 private:
  struct Entry {
    EntryId id{};
    Key clientKey{};
    Key serverKey{};
    bool used = false;
  };

  // HMAC-SHA-256 under the process's key over each part with its length before it, so that
  // no two different triples give the same text. Under the lock: the one MAC context is
  // re-initialised for each name.
  bool name(std::string_view password, std::string_view salt, int iterations, EntryId& id) {
    if (!keyed_) {
      keyed_ = true;  // one try: a failure leaves the cache unused for the process's life
      SecretBytes<32> key;
      EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      if (mac != nullptr && RAND_bytes(key.data(), static_cast<int>(key.size())) == 1) {
        mac_ = EVP_MAC_CTX_new(mac);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end()};
        if (mac_ != nullptr && EVP_MAC_init(mac_, key.data(), key.size(), params) != 1) {
          EVP_MAC_CTX_free(mac_);
          mac_ = nullptr;
        }
      }
      EVP_MAC_free(mac);  // the context holds its own reference
    }
    if (mac_ == nullptr) return false;
    const auto update = [this](std::string_view part) {
      const std::uint32_t n = static_cast<std::uint32_t>(part.size());
      const unsigned char length[4] = {static_cast<unsigned char>(n >> 24),
                                       static_cast<unsigned char>(n >> 16),
                                       static_cast<unsigned char>(n >> 8),
                                       static_cast<unsigned char>(n)};
      return EVP_MAC_update(mac_, length, sizeof length) == 1 &&
             EVP_MAC_update(mac_, reinterpret_cast<const unsigned char*>(part.data()),
                            part.size()) == 1;
    };
    const std::string count = std::to_string(iterations);
    std::size_t length = 0;
    return EVP_MAC_init(mac_, nullptr, 0, nullptr) == 1 && update(password) && update(salt) &&
           update(count) && EVP_MAC_final(mac_, id.data(), &length, id.size()) == 1 &&
           length == id.size();
  }

  std::mutex mutex_;
  EVP_MAC_CTX* mac_ = nullptr;  // keyed with the process's random key
  bool keyed_ = false;
  std::array<Entry, kEntries> entries_{};
  std::size_t next_ = 0;
};

KeyCache keyCache;

// HMAC-SHA-256 into the 32 bytes at `out`.
bool hmac(const unsigned char* key, std::size_t keyLength, std::string_view data,
          unsigned char* out) {
  unsigned int length = 0;
  return HMAC(EVP_sha256(), key, static_cast<int>(keyLength),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length) !=
             nullptr &&
         length == 32;
}

// The user name as a SCRAM saslname: ',' and '=' escaped.
std::string saslName(std::string_view user) {
  std::string out;
  for (const char c : user) {
    // A comma separates the attributes of a SCRAM message and an equals sign opens an escape, so
    // neither may appear as itself: "a,b=c" becomes "a=2Cb=3Dc".
    if (c == ',') {
      out += "=2C";
    } else if (c == '=') {
      out += "=3D";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool printableNonce(std::string_view nonce) {
  for (const char c : nonce) {
    // Allows visible ASCII except the comma, which would end the attribute. Bytes from 0x80 up are
    // refused whether char is signed, where they are below 0x21, or unsigned, where they are above
    // 0x7e.
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  }
  return true;
}

Error scramError(std::string_view what) {
  return Error("SCRAM authentication failed: " + std::string(what));
}

}  // namespace

// PBKDF2-HMAC-SHA-256 for one 32-byte block, one iteration at a time: U1 = HMAC(P, salt ||
// 1), Ui = HMAC(P, Ui-1), the salted password the XOR of all Ui. The MAC context keeps the
// keyed state, so each iteration costs what it costs inside PKCS5_PBKDF2_HMAC.
struct ScramClient::Derivation {
  // EVP_MAC_CTX_free accepts null, so an object whose context could not be made is destroyed the
  // same way.
  ~Derivation() { EVP_MAC_CTX_free(ctx); }
  EVP_MAC_CTX* ctx = nullptr;
  // The latest Ui, which is the input of the next iteration and is then overwritten by its result.
  Key u{};
  Key sum{};
  // The number of iterations already folded into sum.
  int done = 0;
};

void ScramClient::DerivationDeleter::operator()(Derivation* d) const noexcept { delete d; }

Secret SaslPrep(std::string_view password) {
  bool ascii = true;
  for (const char c : password) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  // Printable ASCII needs no preparation; ASCII control characters make it fail, and then
  // the password is used unchanged either way.
  if (ascii) return Secret(password);
  Secret prepared;
  // Text that is not valid UTF-8 or that the profile prohibits is used byte for byte. PostgreSQL
  // does the same, so both ends derive from equal input.
  if (!prepare(password, prepared)) return Secret(password);
  return prepared;
}

ScramClient::ScramClient(std::string_view user, std::string_view password, std::string clientNonce)
    : password_(password), clientNonce_(std::move(clientNonce)) {
  if (clientNonce_.empty()) {
    std::array<unsigned char, 18> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
      err_ = scramError("no random nonce could be made");
      return;
    }
    clientNonce_ = Base64Encode(raw);
  }
  clientFirst_ = "n,,n=" + saslName(user) + ",r=" + clientNonce_;
}

ScramClient::~ScramClient() = default;

Error ScramClient::ReadServerFirst(std::string_view serverFirst) {
  if (err_) return err_;
  if (stage_ != Stage::kClientFirst) return err_ = scramError("a second server-first message");
  // r=<nonce>,s=<salt>,i=<count>[,extensions]
  std::vector<std::string_view> attrs;
  for (std::string_view rest = serverFirst;;) {
    const std::size_t comma = rest.find(',');
    attrs.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (attrs.size() < 3 || !attrs[0].starts_with("r=") || !attrs[1].starts_with("s=") ||
      !attrs[2].starts_with("i=")) {
    return err_ = scramError("malformed server-first message");
  }
  const std::string_view nonce = attrs[0].substr(2);
  if (!nonce.starts_with(clientNonce_) || nonce.size() == clientNonce_.size() ||
      !printableNonce(nonce)) {
    return err_ = scramError("the server's nonce does not extend the client's");
  }
  auto [salt, saltErr] = Base64Decode(attrs[1].substr(2));
  if (saltErr || salt.empty()) return err_ = scramError("malformed salt");
  const std::string_view count = attrs[2].substr(2);
  long long iterations = 0;
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  const std::string limit = "the " + std::to_string(kMaxIterations) + " this client allows";
  if (ec == std::errc::result_out_of_range) {
    return err_ = scramError("the server asks for more iterations than " + limit);
  }
  if (ec == std::errc{} && end == count.data() + count.size() && iterations > kMaxIterations) {
    return err_ = scramError("the server asks for " + std::to_string(iterations) +
                             " iterations, more than " + limit);
  }
  if (ec != std::errc{} || end != count.data() + count.size() || iterations < 1) {
    return err_ = scramError("malformed iteration count");
  }

  serverFirst_ = std::string(serverFirst);
  nonce_ = std::string(nonce);
  salt_ = std::move(salt);
  iterations_ = static_cast<int>(iterations);
  if (keyCache.Find(password_.View(), salt_, iterations_, entryId_, named_, clientKey_,
                    serverKey_)) {
    password_.Clear();  // the keys are all the rest of the exchange needs
    stage_ = Stage::kKeysReady;
    return {};
  }

  // Prepared only when the keys must be derived: the preparation's own buffers (ICU's, for
  // a password that is not ASCII) are not wiped, so a cached login should not make them.
  const Secret prepared = SaslPrep(password_.View());
  password_.Clear();
  auto d = std::unique_ptr<Derivation, DerivationDeleter>(new Derivation);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac != nullptr) d->ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context holds its own reference
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  const unsigned char block[4] = {0, 0, 0, 1};
  std::size_t length = 0;
  if (d->ctx == nullptr ||
      EVP_MAC_init(d->ctx, reinterpret_cast<const unsigned char*>(prepared.data()),
                   prepared.size(), params) != 1 ||
      EVP_MAC_update(d->ctx, reinterpret_cast<const unsigned char*>(salt_.data()), salt_.size()) !=
          1 ||
      EVP_MAC_update(d->ctx, block, sizeof block) != 1 ||
      EVP_MAC_final(d->ctx, d->u.data(), &length, d->u.size()) != 1 || length != d->u.size()) {
    return err_ = scramError("key derivation failed");
  }
  d->sum.bytes = d->u.bytes;
  d->done = 1;
  derivation_ = std::move(d);
  stage_ = Stage::kDeriving;
  return {};
}

// Runs at most the given number of further iterations and returns false while some remain, so a
// caller can do other work between calls. For 4096 iterations in slices of 1000, 4095 are left
// after ReadServerFirst: four calls return false, and the fifth does the last 95 and returns true.
bool ScramClient::DeriveSome(int rounds) {
  // True means that there is nothing more to run, not that it went well: a failure comes out of
  // ClientFinal. The comparison relies on the Stage values being declared in the order of the
  // exchange.
  if (err_ || stage_ >= Stage::kKeysReady) return true;
  if (stage_ != Stage::kDeriving) {
    err_ = scramError("no server-first message");
    return true;
  }
  Derivation& d = *derivation_;
  for (int k = 0; k < rounds && d.done < iterations_; ++k, ++d.done) {
    std::size_t length = 0;
    // A null key restarts the context with the key it already has, so the password is not hashed
    // again in each round.
    if (EVP_MAC_init(d.ctx, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(d.ctx, d.u.data(), d.u.size()) != 1 ||
        EVP_MAC_final(d.ctx, d.u.data(), &length, d.u.size()) != 1 || length != d.u.size()) {
      derivation_.reset();
      err_ = scramError("key derivation failed");
      return true;
    }
    for (std::size_t j = 0; j < d.sum.size(); ++j) d.sum[j] ^= d.u[j];
  }
  if (d.done < iterations_) return false;
  FinishDerivation();
  return true;
}

void ScramClient::FinishDerivation() {
  const Key& salted = derivation_->sum;
  const bool ok = hmac(salted.data(), salted.size(), "Client Key", clientKey_.data()) &&
                  hmac(salted.data(), salted.size(), "Server Key", serverKey_.data());
  derivation_.reset();
  if (!ok) {
    err_ = scramError("key derivation failed");
    return;
  }
  stage_ = Stage::kKeysReady;
  if (named_) keyCache.Add(entryId_, clientKey_, serverKey_);
}

Result<std::string> ScramClient::ClientFinal() {
  using Out = Result<std::string>;
  if (err_) return Out{.err = err_};
  if (stage_ < Stage::kKeysReady) return Out{.err = scramError("the key derivation has not ended")};
  const std::string withoutProof = "c=biws,r=" + nonce_;
  // Both ends sign these three parts joined by commas, so the server's message has to be kept
  // exactly as it was received.
  const std::string authMessage = clientFirst_.substr(3) + "," + serverFirst_ + "," + withoutProof;
  Key storedKey{}, clientSignature{}, proof{};
  SHA256(clientKey_.data(), clientKey_.size(), storedKey.data());
  // The server's signature is computed here too, because VerifyServerFinal later compares it with
  // what the server sends.
  const bool ok = hmac(storedKey.data(), storedKey.size(), authMessage, clientSignature.data()) &&
                  hmac(serverKey_.data(), serverKey_.size(), authMessage, serverSignature_.data());
  if (!ok) return Out{.err = err_ = scramError("HMAC failed")};
  // The server computes the same signature from the stored key, removes it from the proof by
  // another XOR and checks that the hash of the result is the stored key. The client key itself is
  // not sent in the clear.
  for (std::size_t k = 0; k < proof.size(); ++k) proof[k] = clientKey_[k] ^ clientSignature[k];
  // Taking the maximum keeps a repeated call from setting a verified exchange back.
  stage_ = std::max(stage_, Stage::kProofSent);
  return Out{withoutProof + ",p=" + Base64Encode(proof.bytes)};
}

Result<std::string> ScramClient::ClientFinal(std::string_view serverFirst) {
  if (Error err = ReadServerFirst(serverFirst)) return {.err = err};
  // The accepted count does not exceed kMaxIterations, so the first call already finishes the
  // derivation or fails. This overload therefore blocks for the whole of it.
  while (!DeriveSome(kMaxIterations)) {
  }
  return ClientFinal();
}

Error ScramClient::VerifyServerFinal(std::string_view serverFinal) {
  const std::string_view first = serverFinal.substr(0, serverFinal.find(','));
  // Looked at before the stage, so an error from the server is reported in its own words even when
  // no proof has been sent.
  if (first.starts_with("e=")) {
    return scramError("the server reports \"" + std::string(first.substr(2)) + "\"");
  }
  if (stage_ < Stage::kProofSent) return scramError("server-final message before the client's proof");
  if (!first.starts_with("v=")) return scramError("malformed server-final message");
  auto [signature, decodeErr] = Base64Decode(first.substr(2));
  // The sizes are compared first because CRYPTO_memcmp reads that many bytes from both sides. Its
  // running time does not depend on where the first difference lies.
  if (decodeErr || signature.size() != serverSignature_.size() ||
      CRYPTO_memcmp(signature.data(), serverSignature_.data(), serverSignature_.size()) != 0) {
    return scramError("the server's signature does not verify");
  }
  // Reached only when the signature matched. The failures above return an error and leave the
  // stage as it was.
  stage_ = Stage::kVerified;
  return {};
}

// The answer is "md5" followed by the hex digest of an inner hex digest and the salt, 35
// characters in all. An empty string means that the digest could not be computed.
std::string Md5Password(std::string_view user, std::string_view password,
                        std::span<const unsigned char, 4> salt) {
  static constexpr char kHex[] = "0123456789abcdef";
  // md5(data) in lower-case hex, 32 characters at `out`.
  const auto md5Hex = [](std::string_view data, char* out) {
    SecretBytes<EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
        length != 16) {
      return false;
    }
    for (unsigned int k = 0; k < length; ++k) {
      // The high four bits come first: a byte of 0x3f is written as "3f".
      out[2 * k] = kHex[digest[k] >> 4];
      out[2 * k + 1] = kHex[digest[k] & 15];
    }
    return true;
  };
  // What the server stores, md5(password + user), logs in as well as the password does.
  Secret inner(password.size() + user.size());
  std::memcpy(inner.data(), password.data(), password.size());
  std::memcpy(inner.data() + password.size(), user.data(), user.size());
  Secret stored(32 + salt.size());
  if (!md5Hex(inner.View(), stored.data())) return {};
  std::memcpy(stored.data() + 32, salt.data(), salt.size());
  // The zeros only make room: md5Hex writes its 32 characters over them, straight after the
  // prefix.
  std::string out = "md5" + std::string(32, '0');
  if (!md5Hex(stored.View(), out.data() + 3)) return {};
  return out;
}

std::string Base64Encode(std::span<const unsigned char> bytes) {
  std::string out;
  // Each started group of three bytes takes four characters: 18 bytes give 24 and 1 byte gives 4.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t k = 0;
  for (; k + 3 <= bytes.size(); k += 3) {
    // Three bytes form 24 bits, which are read as four indexes of 6 bits: "Man" gives 19, 22, 5
    // and 46, which is "TWFu".
    const unsigned v = (bytes[k] << 16) | (bytes[k + 1] << 8) | bytes[k + 2];
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  // One byte left over fills two characters and takes two padding signs, so "M" becomes "TQ==".
  // Two bytes fill three characters, so "Ma" becomes "TWE=".
  if (bytes.size() - k == 1) {
    const unsigned v = bytes[k] << 16;
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out += "==";
  } else if (bytes.size() - k == 2) {
    const unsigned v = (bytes[k] << 16) | (bytes[k + 1] << 8);
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  using Out = Result<std::string>;
  // An empty text passes and decodes to an empty string without an error, so a caller that needs
  // content must test for it, as ReadServerFirst does for the salt.
  if (text.size() % 4 != 0) return Out{.err = Error("malformed base64")};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t k = 0; k < text.size(); k += 4) {
    unsigned v = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[k + j];
      unsigned d = 0;
      if (c == '=') {
        // Padding only in the last group, in its last one or two places.
        if (k + 4 != text.size() || j < 2) return Out{.err = Error("malformed base64")};
        ++pad;
      } else {
        const std::size_t at = kBase64.find(c);
        // Whitespace and line breaks are not in the alphabet and are refused. The second test
        // catches a character after padding, as in "TQ=u".
        if (at == std::string_view::npos || pad > 0) return Out{.err = Error("malformed base64")};
        d = static_cast<unsigned>(at);
      }
      // A padding sign adds six zero bits, so v holds a full 24 bits after each group.
      v = (v << 6) | d;
    }
    out.push_back(static_cast<char>(v >> 16));
    // Each padding sign takes one byte off the group: "TQ==" yields only 0x4d, and "TWE=" yields
    // two bytes.
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return Out{std::move(out)};
}

}  // namespace web::pgclient
