/*
 * Builds a self-signed TLS certificate and its key through OpenSSL, and a trust store holding it,
 * so that a client can verify a test server.
 */
#include "support/test_tls.h"

#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/x509v3.h>

namespace lunaro::testing {

TestCertificate TestCertificate::make() {
  TestCertificate c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  if (!c.key || !c.cert) throw std::runtime_error("cannot make a test key");
  X509* x = c.cert.get();
  // The field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting an hour back tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (!san) throw std::runtime_error("cannot make the test certificate's names");
  // The certificate keeps its own copy, so san is still ours to free.
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  // The signature covers the fields above, so signing comes last.
  if (X509_sign(x, c.key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test certificate");
  return c;
}

X509_STORE* TestCertificate::trust_store() const {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, cert.get());
  return store;
}

}  // namespace lunaro::testing
