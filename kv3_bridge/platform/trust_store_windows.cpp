/*
 * Copies the certificates of the Windows ROOT store one by one into the context's OpenSSL store,
 * and succeeds once at least one has gone in.
 */
#include "kv3_bridge/platform/trust_store.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <system_error>

namespace kv3::platform {

bool add_system_root_certificates(SSL_CTX* context, std::string& problem) {
  HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
  if (!root) {
    problem = "the Windows certificate store \"ROOT\" could not be opened: " +
              std::system_category().message(static_cast<int>(GetLastError()));
    return false;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int added = 0;
  // Each call frees the certificate context passed in as the previous one, so a loop run to its
  // end leaves none to free.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(root, nullptr); c; c = CertEnumCertificatesInStore(root, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (!cert) continue;  // one OpenSSL cannot read is left out, not the store
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference to a certificate it took, so this one is dropped either
    // way.
    X509_free(cert);
  }
  CertCloseStore(root, 0);
  if (added > 0) return true;
  problem = "the Windows certificate store \"ROOT\" holds no certificate OpenSSL can read";
  return false;
}

}  // namespace kv3::platform
