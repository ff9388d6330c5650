#include "RegistryProxy.h"
#include "core/update/SystemNetwork.h"

// Before OpenSSL's headers, which undo wincrypt.h's clashing names (X509_NAME and others).
#include <windows.h>

#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace orvessa {

RegistryStep systemRegistryStep() {
    return proxyFromRegistry;
}

// Windows keeps its trusted roots in the system's ROOT store, not in files OpenSSL knows of.
std::optional<bool> addSystemRoots(ssl_ctx_st* context) {
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return false;
    X509_STORE* trusted = SSL_CTX_get_cert_store(context);
    int added = 0;
    for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
         cert = ::CertEnumCertificatesInStore(store, cert)) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (x509 == nullptr) continue;
        if (X509_STORE_add_cert(trusted, x509) == 1) ++added;
        X509_free(x509);
    }
    ::CertCloseStore(store, 0);
    ERR_clear_error(); // duplicates and unreadable entries leave errors that would confuse later reports
    return added > 0;
}

} // namespace orvessa
