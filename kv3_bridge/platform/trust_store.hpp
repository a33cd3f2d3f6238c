// The certificates the system trusts, for a TLS client built on OpenSSL.
#pragma once

#include <string>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace kv3::platform {

// Adds the system's trusted root certificates to the context's store: on
// Windows those of the ROOT system store, which OpenSSL does not read; elsewhere
// OpenSSL's default locations (Debian's ca-certificates). False with the reason
// in `problem` when none could be added.
bool add_system_root_certificates(ssl_ctx_st* context, std::string& problem);

}  // namespace kv3::platform
