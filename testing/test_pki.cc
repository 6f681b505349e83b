/*
 * Builds EC keys and X.509 certificates with OpenSSL for tests. Roots and issued certificates both
 * come from Make, which differs only in who signs. Identities travel as PEM text, so Make parses
 * an issuer back before using it.
 */
#include "testing/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "foundation/codesign/internal/openssl_types.h"

namespace velna::testing {
namespace {

using namespace velna::codesign::internal;  // NOLINT

std::string KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied into the string before the BIO goes.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names issuer and subject so that values such as "hash" can be worked out from the
  // certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) throw std::runtime_error("bad extension");
  // X509_add_ext adds a copy, at the end for -1, so the extension is freed here.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

TestIdentity Make(const TestIdentity* issuer, const std::string& commonName, bool isCa,
                  bool emailOnly) {
  Pkey key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert) throw std::runtime_error("cannot make a key");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial's DER form at 8 bytes at most, without a leading zero
  // byte: 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Valid from a day ago, which tolerates a clock that is slightly behind, until 365 days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                             0);
  // Must precede the subject key identifier below, which is a hash of this key.
  X509_set_pubkey(cert.get(), key.get());

  Cert issuerCert;
  Pkey issuerKey;
  if (issuer != nullptr) {
    Bio certBio = MemoryBio(issuer->certPem);
    issuerCert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    Bio keyBio = MemoryBio(issuer->keyPem);
    issuerKey.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
  } else {
    X509_set_issuer_name(cert.get(), name);
  }
  // Without an issuer the certificate is signed with its own key, which makes it a root.
  X509* signerCert = issuer ? issuerCert.get() : cert.get();
  EVP_PKEY* signerKey = issuer ? issuerKey.get() : key.get();
  AddExtension(cert.get(), signerCert, NID_basic_constraints,
               isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(cert.get(), signerCert, NID_key_usage,
               isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // An authority gets no extended key usage, so `emailOnly` has no effect when `isCa` is set.
  if (!isCa) {
    AddExtension(cert.get(), signerCert, NID_ext_key_usage,
                 emailOnly ? "emailProtection" : "codeSigning");
  }
  AddExtension(cert.get(), signerCert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), signerKey, EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign the certificate");
  }
  return {KeyPem(key.get()), CertPem(cert.get())};
}

}  // namespace

TestIdentity MakeRootCa(const std::string& commonName) {
  return Make(nullptr, commonName, true, false);
}

TestIdentity MakeIssued(const TestIdentity& issuer, const std::string& commonName, bool isCa,
                        bool emailOnly) {
  return Make(&issuer, commonName, isCa, emailOnly);
}

}  // namespace velna::testing
