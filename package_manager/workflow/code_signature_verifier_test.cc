/*
 * Runs the signature check on really signed files, first directly and then through a complete
 * single-file download. Each test makes its own root and signing leaf, makes that root the trusted
 * one and places the signature next to where the file will be.
 */
#include "package_manager/workflow/code_signature_verifier.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/codesign/code_signature.h"
#include "foundation/codesign/crypt_utils.h"
#include "package_manager/asset_download_handle.h"
#include "package_manager/pdm_testutil.h"
#include "testing/test_pki.h"

namespace {

using namespace pdm_test;
using velna::PackageDownloadManager::CodeSignatureVerifier;

// A root and a code-signing leaf issued by it, all PEM.
struct SigningIdentity {
  std::string rootPem;
  std::string keyPem;
  std::string certPem;
};

// Creates a new root on every call, so two identities do not share trust even if their leaf names
// match.
SigningIdentity MakeSigningIdentity(const std::string& leafName) {
  const velna::testing::TestIdentity root = velna::testing::MakeRootCa("Velna Test Root");
  const velna::testing::TestIdentity leaf = velna::testing::MakeIssued(root, leafName, false);
  return {root.certPem, leaf.keyPem, leaf.certPem};
}

class CodeSignatureTest : public ::testing::Test, public PdmServerTest {
 protected:
  // The bundle path is shared state outside the fixture, so the old value is saved here and put
  // back by the destructor.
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
    // Overwrites the bundle, so from here on the root of this identity replaces that of any
    // earlier call.
    dir.WriteFile("trust.pem", identity.rootPem);
    VORERaruz::CryptUtils::SetTrustBundlePath(dir.Path("trust.pem"));
    velna::testing::MakeDirs(path.substr(0, path.rfind('/')));
    // Moving the signature away from the signed copy lets it exist before the file does, as the
    // download test needs.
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
  // One flipped bit keeps the length the same, so the refusal must come from the content.
  changed[100] ^= 1;
  dir.WriteFile("a/file.bin", changed);
  EXPECT_FALSE(verifier.verifyFile(dir.Path("a/file.bin")));
  EXPECT_FALSE(verifier.verifyFile(""));

  const SigningIdentity other = MakeSigningIdentity("Other Vendor Ltd");
  // This signer's root is now the trusted one and the file is intact, which leaves the leaf name
  // as the reason for refusal.
  SignAs(other, content, dir.Path("b/file.bin"));
  dir.WriteFile("b/file.bin", content);
  EXPECT_FALSE(verifier.verifyFile(dir.Path("b/file.bin")));
}

TEST_F(CodeSignatureTest, SingleFileWithTheSignatureCheckOfTheProduct) {
  const std::string content = MakeBody(3 * kSegment);
  server.SetRoute("/signed.bin", FileAnswer(content));
  // The signature is already in the output folder when the run starts; the server route supplies
  // the file alone.
  SignAs(MakeSigningIdentity("Velna Inc."), content, dir.Path("out/signed.bin"));
  AssetDownloadHandle handle(FastOptions());
  PDMInputStruct input;
  input.assetInfo.initiatorURL = Url("/signed.bin");
  input.assetInfo.operationLocation = dir.Path("out");
  input.assetInfo.validateSignature = 1;
  ASSERT_EQ(handle.initialize(input), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  // Waiting for the error states 4 and 2 as well ends the wait early on failure, and the next
  // check then prints the message.
  ASSERT_TRUE(WaitForStatus(handle, {32, 4, 2}));
  EXPECT_EQ(Status(handle), 32u) << Error(handle).message;
}

}  // namespace
