#pragma once

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace lunaro::testing {

// A throwaway self-signed P-256 certificate for localhost and 127.0.0.1, made in
// memory so the tests need no files and no script.
struct TestCertificate {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};

  static TestCertificate make();
  // A new store trusting only this certificate; the caller (or the client given it) owns it.
  X509_STORE* trust_store() const;
};

}  // namespace lunaro::testing
