#include "package_manager/workflow/code_signature_verifier.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "foundation/codesign/code_signature.h"
#include "foundation/codesign/crypt_utils.h"
#include "package_manager/asset_download_handle.h"
#include "package_manager/pdm_testutil.h"

namespace {

using namespace pdm_test;
using velna::PackageDownloadManager::CodeSignatureVerifier;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  ASSERT_NE(extension, nullptr);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

X509Ptr MakeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer) {
  X509Ptr certificate(X509_new());
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), issuer ? 2 : 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                             0);
  X509* signer = issuer ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  return certificate;
}

std::string Pem(X509* certificate) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string Pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// A root and a code-signing leaf issued by it, all PEM.
struct SigningIdentity {
  std::string rootPem;
  std::string keyPem;
  std::string certPem;
};

SigningIdentity MakeSigningIdentity(const std::string& leafName) {
  PkeyPtr rootKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  PkeyPtr leafKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr root = MakeCertificate(rootKey.get(), "Velna Test Root", nullptr);
  AddExtension(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(root.get(), root.get(), NID_key_usage, "critical,keyCertSign");
  X509_sign(root.get(), rootKey.get(), EVP_sha256());
  X509Ptr leaf = MakeCertificate(leafKey.get(), leafName, root.get());
  AddExtension(leaf.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(leaf.get(), root.get(), NID_ext_key_usage, "codeSigning");
  X509_sign(leaf.get(), rootKey.get(), EVP_sha256());
  return {Pem(root.get()), Pem(leafKey.get()), Pem(leaf.get())};
}

class CodeSignatureTest : public ::testing::Test, public PdmServerTest {
 protected:
  CodeSignatureTest() : previousBundle_(VORERaruz::CryptUtils::TrustBundlePath()) {}
  ~CodeSignatureTest() override { VORERaruz::CryptUtils::SetTrustBundlePath(previousBundle_); }

  // Signs `content` as if it lay at `path` and puts the signature beside
  // `path`; the file itself is not left there.
  void SignAs(const SigningIdentity& identity, const std::string& content,
              const std::string& path) {
    const std::string source = dir.WriteFile("signing/source.bin", content);
    std::string error;
    ASSERT_TRUE(velna::codesign::SignPath(source, identity.keyPem, identity.certPem, "", error))
        << error;
    dir.WriteFile("trust.pem", identity.rootPem);
    VORERaruz::CryptUtils::SetTrustBundlePath(dir.Path("trust.pem"));
    velna::testing::MakeDirs(path.substr(0, path.rfind('/')));
    ASSERT_EQ(::rename(velna::codesign::SignaturePathFor(source).c_str(),
                       velna::codesign::SignaturePathFor(path).c_str()),
              0);
  }

 private:
  std::string previousBundle_;
};

TEST_F(CodeSignatureTest, VerifierAcceptsOnlyAnIntactFileSignedByTheMaker) {
  const std::string content = MakeBody(5000);
  CodeSignatureVerifier verifier;
  const SigningIdentity maker = MakeSigningIdentity("Velna Systems Incorporated");
  SignAs(maker, content, dir.Path("a/file.bin"));
  EXPECT_FALSE(verifier.verifyFile(dir.Path("a/file.bin")));  // not there yet
  dir.WriteFile("a/file.bin", content);
  EXPECT_TRUE(verifier.verifyFile(dir.Path("a/file.bin")));
  std::string changed = content;
  changed[100] ^= 1;
  dir.WriteFile("a/file.bin", changed);
  EXPECT_FALSE(verifier.verifyFile(dir.Path("a/file.bin")));
  EXPECT_FALSE(verifier.verifyFile(""));

  const SigningIdentity other = MakeSigningIdentity("Other Vendor Ltd");
  SignAs(other, content, dir.Path("b/file.bin"));
  dir.WriteFile("b/file.bin", content);
  EXPECT_FALSE(verifier.verifyFile(dir.Path("b/file.bin")));
}

TEST_F(CodeSignatureTest, SingleFileWithTheSignatureCheckOfTheProduct) {
  const std::string content = MakeBody(3 * kSegment);
  server.SetRoute("/signed.bin", FileAnswer(content));
  SignAs(MakeSigningIdentity("Velna Inc."), content, dir.Path("out/signed.bin"));
  AssetDownloadHandle handle(FastOptions());
  PDMInputStruct input;
  input.assetInfo.initiatorURL = Url("/signed.bin");
  input.assetInfo.operationLocation = dir.Path("out");
  input.assetInfo.validateSignature = 1;
  ASSERT_EQ(handle.initialize(input), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_TRUE(WaitForStatus(handle, {32, 4, 2}));
  EXPECT_EQ(Status(handle), 32u) << Error(handle).message;
}

}  // namespace
