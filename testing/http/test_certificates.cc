/*
 * Makes a throwaway certificate authority and the server certificates it signs, for TLS tests. The
 * constructor creates a self-signed root and keeps its key; Issue() makes a fresh key and
 * certificate per call, signs it with that root key and returns both as PEM. In both paths the
 * order is fixed: fill in the certificate, add extensions, sign last, because the signature covers
 * all that came before. An OpenSSL step whose result is checked aborts the process on failure.
 */
#include "testing/http/test_certificates.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/base/scoped_fd.h"
#include "foundation/codesign/internal/openssl_types.h"

namespace velna::testing {
namespace {

using PkeyPtr = velna::codesign::internal::Pkey;
using X509Ptr = velna::codesign::internal::Cert;
using BioPtr = velna::codesign::internal::Bio;

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "TestCertificateAuthority: %s failed\n", what);
  abort();
}

PkeyPtr MakeKey() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) Fail("EC key generation");
  return key;
}

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies
// the certificates that "hash" and "keyid" take their key data from; a root passes itself as
// issuer. X509_add_ext() stores a copy, so the extension is freed here.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension || !X509_add_ext(certificate, extension, -1)) Fail("adding an extension");
  X509_EXTENSION_free(extension);
}

// Makes an unsigned certificate for `key` named `commonName`, issued by
// `issuer` (by itself when null). Validity in days relative to now.
X509Ptr MakeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                        long notBeforeDays, long notAfterDays) {
  X509Ptr certificate(X509_new());
  if (!certificate) Fail("X509_new");
  // X.509 versions count from zero: 2 means v3, which extensions require.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit turns a first byte of 0xff into 0x7f and leaves 127 random bits.
  serial[0] &= 0x7f;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // The offsets are seconds from now: -1 day is -86400, so a certificate is already valid on a
  // clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), notBeforeDays * 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), notAfterDays * 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Velna Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                             0);
  // A self-issued certificate copies its own subject, so the subject entries must be complete
  // before this point.
  X509* signer = issuer ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  return certificate;
}

void Sign(X509* certificate, EVP_PKEY* issuerKey) {
  if (!X509_sign(certificate, issuerKey, EVP_sha256())) Fail("X509_sign");
}

std::string CertificatePem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), certificate)) Fail("PEM_write_bio_X509");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO, so the bytes are copied out before the BIO is freed.
  return std::string(data, static_cast<size_t>(size));
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    Fail("PEM_write_bio_PrivateKey");
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

struct TestCertificateAuthority::Keys {
  PkeyPtr key;
  X509Ptr certificate;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName)
    : keys_(std::make_unique<Keys>()) {
  keys_->key = MakeKey();
  keys_->certificate = MakeCertificate(keys_->key.get(), commonName, nullptr, -1, 30);
  X509* ca = keys_->certificate.get();
  AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Hashes the public key that MakeCertificate() set. Issue() needs this identifier in the root
  // for its authority key identifier.
  AddExtension(ca, ca, NID_subject_key_identifier, "hash");
  Sign(ca, keys_->key.get());
  certificatePem_ = CertificatePem(ca);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

std::string TestCertificateAuthority::WriteCertificate(const std::string& path) const {
  // Removes an earlier file first, since O_EXCL refuses an existing path. A leftover symbolic link
  // is itself removed, not followed.
  unlink(path.c_str());
  velna::ScopedFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  // A short write counts as a failure too, so a truncated certificate is not left for a test to
  // load unnoticed.
  if (!fd || write(fd.get(), certificatePem_.data(), certificatePem_.size()) !=
                 static_cast<ssize_t>(certificatePem_.size())) {
    Fail("writing the CA certificate");
  }
  return path;
}

TlsIdentity TestCertificateAuthority::Issue(const std::string& commonName,
                                            const std::vector<std::string>& subjectAltNames,
                                            Validity validity) const {
  long notBefore = -1, notAfter = 30;
  // Expired means valid from three days ago until one day ago; not yet valid means from tomorrow
  // on. The day of margin keeps small clock differences from changing the result.
  if (validity == Validity::kExpired) notBefore = -3, notAfter = -1;
  if (validity == Validity::kNotYetValid) notBefore = 1, notAfter = 30;
  PkeyPtr key = MakeKey();
  X509* ca = keys_->certificate.get();
  X509Ptr certificate = MakeCertificate(key.get(), commonName, ca, notBefore, notAfter);
  std::string names;
  for (const auto& name : subjectAltNames) names += (names.empty() ? "" : ",") + name;
  AddExtension(certificate.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(certificate.get(), ca, NID_ext_key_usage, "serverAuth");
  // "always" makes this fail if the root has no subject key identifier.
  AddExtension(certificate.get(), ca, NID_authority_key_identifier, "keyid:always");
  // With no names the extension is left out, as an empty value would not parse.
  if (!names.empty()) AddExtension(certificate.get(), ca, NID_subject_alt_name, names);
  Sign(certificate.get(), keys_->key.get());
  return TlsIdentity{CertificatePem(certificate.get()), KeyPem(key.get())};
}

TlsIdentity TestCertificateAuthority::ValidServer() const {
  return Issue("127.0.0.1", {"IP:127.0.0.1", "DNS:localhost"});
}

TlsIdentity TestCertificateAuthority::ExpiredServer() const {
  return Issue("127.0.0.1", {"IP:127.0.0.1", "DNS:localhost"}, Validity::kExpired);
}

TlsIdentity TestCertificateAuthority::WrongNameServer() const {
  return Issue("wrong-name.invalid", {"DNS:wrong-name.invalid"});
}

}  // namespace velna::testing
