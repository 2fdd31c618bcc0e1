/*
 * Proves knowledge of a password to the server and, with SCRAM-SHA-256, checks that the server
 * holds the matching keys. The constructor prepares the password and builds the client-first
 * message, ClientFinal reads the server's reply, derives the keys and returns the proof, and
 * VerifyServerFinal compares the server's signature with the one ClientFinal stored. Derived keys
 * sit in a thread-local cache, so no lock is needed and each thread derives its own. Md5Password
 * stands apart and keeps no state.
 */
#include "platform/pgclient/scram.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <charconv>
#include <climits>
#include <memory>
#include <vector>

namespace web::pgclient {

namespace {

using Key = std::array<unsigned char, 32>;

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ---- SASLprep -------------------------------------------------------------------------

struct ProfileCloser {
  void operator()(UStringPrepProfile* p) const { usprep_close(p); }
};

UStringPrepProfile* saslPrepProfile() {
  // One profile per thread, opened on first use and closed at thread exit. A failed open is kept
  // as null, so prepare() then fails on this thread and SaslPrep returns non-ASCII passwords
  // unchanged.
  thread_local const std::unique_ptr<UStringPrepProfile, ProfileCloser> profile = [] {
    UErrorCode status = U_ZERO_ERROR;
    UStringPrepProfile* p = usprep_openByType(USPREP_RFC4013_SASLPREP, &status);
    if (U_FAILURE(status)) p = nullptr;
    return std::unique_ptr<UStringPrepProfile, ProfileCloser>(p);
  }();
  return profile.get();
}

// Converts UTF-8 to UTF-16, applies the profile and converts back, sizing each buffer by a first
// call without room. That call normally ends in U_BUFFER_OVERFLOW_ERROR, so only other failures
// count. The buffers have no place for a terminator, which ICU reports as a warning, not a
// failure.
bool prepare(std::string_view password, std::string& out) {
  UStringPrepProfile* profile = saslPrepProfile();
  if (profile == nullptr || password.size() > INT32_MAX / 4) return false;

  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, password.data(), static_cast<int32_t>(password.size()),
                &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  std::u16string src(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(src.data(), length, &length, password.data(), static_cast<int32_t>(password.size()),
                &status);
  if (U_FAILURE(status)) return false;

  // Normalisation can lengthen the text: preflight for the prepared length.
  UParseError parseError;
  status = U_ZERO_ERROR;
  const int32_t prepared =
      usprep_prepare(profile, src.data(), length, nullptr, 0, USPREP_DEFAULT, &parseError, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  std::u16string dst(static_cast<std::size_t>(prepared), u'\0');
  status = U_ZERO_ERROR;
  usprep_prepare(profile, src.data(), length, dst.data(), prepared, USPREP_DEFAULT, &parseError,
                 &status);
  if (U_FAILURE(status)) return false;

  int32_t utf8Length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &utf8Length, dst.data(), prepared, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  out.assign(static_cast<std::size_t>(utf8Length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), utf8Length, &utf8Length, dst.data(), prepared, &status);
  if (U_FAILURE(status)) return false;
  OPENSSL_cleanse(src.data(), src.size() * sizeof(char16_t));
  OPENSSL_cleanse(dst.data(), dst.size() * sizeof(char16_t));
  return true;
}

// ---- key cache ------------------------------------------------------------------------

struct CachedKeys {
  std::string password;
  std::string salt;
  int iterations = 0;
  Key clientKey{};
  Key serverKey{};
};

// The few logins one I/O thread makes: a handful of entries, replaced round robin, wiped at
// thread exit.
struct KeyCache {
  static constexpr std::size_t kEntries = 4;
  std::vector<CachedKeys> entries;
  // The entry to replace next. It moves only once the cache is full: the fifth set of keys
  // replaces entry 0, the sixth entry 1.
  std::size_t next = 0;

  ~KeyCache() {
    for (CachedKeys& e : entries) wipe(e);
  }
  // Uses OPENSSL_cleanse because a plain memset before destruction may be optimised away. The salt
  // and count are not secret and stay.
  static void wipe(CachedKeys& e) {
    OPENSSL_cleanse(e.password.data(), e.password.size());
    OPENSSL_cleanse(e.clientKey.data(), e.clientKey.size());
    OPENSSL_cleanse(e.serverKey.data(), e.serverKey.size());
  }
};

thread_local KeyCache keyCache;

bool hmac(const unsigned char* key, std::size_t keyLength, std::string_view data, Key& out) {
  unsigned int length = 0;
  return HMAC(EVP_sha256(), key, static_cast<int>(keyLength),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
              &length) != nullptr &&
         length == out.size();
}

// ClientKey and ServerKey of (password, salt, iterations), from the cache when present.
bool deriveKeys(const std::string& password, const std::string& salt, int iterations,
                Key& clientKey, Key& serverKey) {
  for (const CachedKeys& e : keyCache.entries) {
    if (e.iterations == iterations && e.salt == salt && e.password == password) {
      clientKey = e.clientKey;
      serverKey = e.serverKey;
      return true;
    }
  }
  // The salted password is the root of both keys: PBKDF2 stretches the password over the given
  // iterations, and two HMACs keyed with its result, over fixed labels, give the client and the
  // server key. It is wiped whether or not that worked.
  Key salted{};
  const bool ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                    reinterpret_cast<const unsigned char*>(salt.data()),
                                    static_cast<int>(salt.size()), iterations, EVP_sha256(),
                                    static_cast<int>(salted.size()), salted.data()) == 1 &&
                  hmac(salted.data(), salted.size(), "Client Key", clientKey) &&
                  hmac(salted.data(), salted.size(), "Server Key", serverKey);
  OPENSSL_cleanse(salted.data(), salted.size());
  // Returning before the insertion keeps half-made keys out of the cache.
  if (!ok) return false;

  CachedKeys entry{password, salt, iterations, clientKey, serverKey};
  if (keyCache.entries.size() < KeyCache::kEntries) {
    keyCache.entries.push_back(std::move(entry));
  } else {
    CachedKeys& old = keyCache.entries[keyCache.next];
    KeyCache::wipe(old);
    old = std::move(entry);
    keyCache.next = (keyCache.next + 1) % KeyCache::kEntries;
  }
  return true;
}

// The user name as a SCRAM saslname: ',' and '=' escaped.
std::string saslName(std::string_view user) {
  // The name "a,b=c" becomes "a=2Cb=3Dc", so a comma in it cannot end the n= attribute early.
  std::string out;
  for (const char c : user) {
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

// Refuses the comma because it separates attributes. Bytes from 0x80 up fail whether char is
// signed or not. An empty nonce passes, so the caller checks the length.
bool printableNonce(std::string_view nonce) {
  for (const char c : nonce) {
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  }
  return true;
}

Error scramError(std::string_view what) {
  return Error("SCRAM authentication failed: " + std::string(what));
}

}  // namespace

std::string SaslPrep(std::string_view password) {
  bool ascii = true;
  for (const char c : password) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  // Printable ASCII needs no preparation; ASCII control characters make it fail, and then
  // the password is used unchanged either way.
  if (ascii) return std::string(password);
  std::string prepared;
  if (!prepare(password, prepared)) return std::string(password);
  return prepared;
}

ScramClient::ScramClient(std::string_view user, std::string_view password, std::string clientNonce)
    : password_(SaslPrep(password)), clientNonce_(std::move(clientNonce)) {
  if (clientNonce_.empty()) {
    // 18 bytes encode to 24 characters without padding, and base64 has no comma that would break
    // the message. If RAND_bytes fails, clientFirst_ stays empty and ClientFinal returns err_.
    std::array<unsigned char, 18> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
      err_ = scramError("no random nonce could be made");
      return;
    }
    clientNonce_ = Base64Encode(raw);
  }
  // The leading "n,," says no channel binding and no separate authorisation identity; ClientFinal
  // cuts these 3 characters off again for the signed text.
  clientFirst_ = "n,,n=" + saslName(user) + ",r=" + clientNonce_;
}

ScramClient::~ScramClient() { OPENSSL_cleanse(password_.data(), password_.size()); }

Result<std::string> ScramClient::ClientFinal(std::string_view serverFirst) {
  using Out = Result<std::string>;
  if (err_) return Out{.err = err_};
  // r=<nonce>,s=<salt>,i=<count>[,extensions]
  std::vector<std::string_view> attrs;
  // Splits at each comma and keeps empty pieces, so an empty message gives one empty attribute and
  // fails the count below. The views point into serverFirst, which must outlive them.
  for (std::string_view rest = serverFirst;;) {
    const std::size_t comma = rest.find(',');
    attrs.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Attributes are taken by position, so an extension ahead of the nonce is refused. Those after
  // the count are not examined but still enter the signed text with the rest of serverFirst.
  if (attrs.size() < 3 || !attrs[0].starts_with("r=") || !attrs[1].starts_with("s=") ||
      !attrs[2].starts_with("i=")) {
    return Out{.err = scramError("malformed server-first message")};
  }
  const std::string_view nonce = attrs[0].substr(2);
  // The server must add a part of its own: for the client nonce "abc", "abcX" passes, while "abc"
  // and "abX" fail.
  if (!nonce.starts_with(clientNonce_) || nonce.size() == clientNonce_.size() ||
      !printableNonce(nonce)) {
    return Out{.err = scramError("the server's nonce does not extend the client's")};
  }
  auto [salt, saltErr] = Base64Decode(attrs[1].substr(2));
  // Base64Decode accepts empty text, so an empty salt has to be caught here.
  if (saltErr || salt.empty()) return Out{.err = scramError("malformed salt")};
  const std::string_view count = attrs[2].substr(2);
  int iterations = 0;
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  // The end check refuses trailing text such as "4096x". "-1" parses but is below 1, and a count
  // too large for int sets ec.
  if (ec != std::errc{} || end != count.data() + count.size() || iterations < 1) {
    return Out{.err = scramError("malformed iteration count")};
  }

  Key clientKey{}, serverKey{};
  if (!deriveKeys(password_, salt, iterations, clientKey, serverKey)) {
    return Out{.err = scramError("key derivation failed")};
  }
  // "biws" is the header "n,," in base64, repeated from the client-first message.
  const std::string withoutProof = "c=biws,r=" + std::string(nonce);
  // Both sides sign this text: client-first without its header, server-first exactly as received,
  // and client-final without the proof. A byte changed in one of them on the way makes the
  // signatures disagree.
  const std::string authMessage =
      clientFirst_.substr(3) + "," + std::string(serverFirst) + "," + withoutProof;
  Key storedKey{}, clientSignature{};
  SHA256(clientKey.data(), clientKey.size(), storedKey.data());
  const bool ok = hmac(storedKey.data(), storedKey.size(), authMessage, clientSignature) &&
                  hmac(serverKey.data(), serverKey.size(), authMessage, serverSignature_);
  Key proof{};
  // The server computes the same signature, XORs it back out to recover the client key and
  // compares that key's hash with its stored key. For one byte, 0x5a ^ 0x0f is 0x55, and 0x55 ^
  // 0x0f is 0x5a again.
  for (std::size_t k = 0; k < proof.size(); ++k) proof[k] = clientKey[k] ^ clientSignature[k];
  OPENSSL_cleanse(clientKey.data(), clientKey.size());
  OPENSSL_cleanse(serverKey.data(), serverKey.size());
  if (!ok) return Out{.err = scramError("HMAC failed")};
  // Set only after both HMACs succeed, so VerifyServerFinal never compares against a signature
  // that was not computed.
  haveSignature_ = true;
  return Out{withoutProof + ",p=" + Base64Encode(proof)};
}

Error ScramClient::VerifyServerFinal(std::string_view serverFinal) const {
  const std::string_view first = serverFinal.substr(0, serverFinal.find(','));
  // Tested before haveSignature_, so an error the server sends ahead of the proof is still
  // reported in its own words.
  if (first.starts_with("e=")) {
    return scramError("the server reports \"" + std::string(first.substr(2)) + "\"");
  }
  if (!haveSignature_) return scramError("server-final message before the client's proof");
  if (!first.starts_with("v=")) return scramError("malformed server-final message");
  auto [signature, decodeErr] = Base64Decode(first.substr(2));
  // The size comes first because CRYPTO_memcmp reads 32 bytes from both sides. Its running time
  // does not depend on where they differ.
  if (decodeErr || signature.size() != serverSignature_.size() ||
      CRYPTO_memcmp(signature.data(), serverSignature_.data(), serverSignature_.size()) != 0) {
    return scramError("the server's signature does not verify");
  }
  return {};
}

std::string Md5Password(std::string_view user, std::string_view password,
                        std::span<const unsigned char, 4> salt) {
  const auto md5Hex = [](std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) {
      return std::string();
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int k = 0; k < length; ++k) {
      out.push_back(kHex[digest[k] >> 4]);
      out.push_back(kHex[digest[k] & 15]);
    }
    return out;
  };
  std::string inner = std::string(password) + std::string(user);
  std::string first = md5Hex(inner);
  OPENSSL_cleanse(inner.data(), inner.size());
  // The second hash covers the 32 hex characters of the first, followed by the 4 raw salt bytes.
  first.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::string out = "md5" + md5Hex(first);
  OPENSSL_cleanse(first.data(), first.size());
  return out;
}

std::string Base64Encode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t k = 0;
  // Three bytes become four 6-bit indexes: "foo" is 0x666f6f, which splits into 25, 38, 61 and 47,
  // or "Zm9v".
  for (; k + 3 <= bytes.size(); k += 3) {
    const unsigned v = (bytes[k] << 16) | (bytes[k + 1] << 8) | bytes[k + 2];
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  // The bits a short tail lacks are zero: "f" gives the indexes 25 and 32, so "Zg==", and "fo"
  // gives "Zm8=".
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
        if (at == std::string_view::npos || pad > 0) return Out{.err = Error("malformed base64")};
        d = static_cast<unsigned>(at);
      }
      // Padding shifts in zeros, so v holds 24 bits for each group, and pad tells how many low
      // bytes to drop. "Zg==" gives 0x660000 with two pads, so only 0x66 goes out.
      v = (v << 6) | d;
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return Out{std::move(out)};
}

}  // namespace web::pgclient
