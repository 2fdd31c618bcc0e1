/*
 * Wipes a byte range through OpenSSL; size 0 never touches `data`.
 */
#include "platform/pgclient/secret.hpp"

#include <openssl/crypto.h>

namespace web::pgclient {

void WipeBytes(void* data, std::size_t size) noexcept {
  if (size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace web::pgclient
