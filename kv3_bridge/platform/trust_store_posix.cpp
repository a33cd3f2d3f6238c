/*
 * Points the TLS context at OpenSSL's default certificate locations, and on failure turns the
 * earliest queued OpenSSL error into text for the caller.
 */
#include "kv3_bridge/platform/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace kv3::platform {

bool add_system_root_certificates(SSL_CTX* context, std::string& problem) {
  if (SSL_CTX_set_default_verify_paths(context) == 1) return true;
  char text[256] = "unknown error";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  problem = std::string("the system's certificates could not be read: ") + text;
  return false;
}

}  // namespace kv3::platform
