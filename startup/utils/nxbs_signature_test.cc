/*
 * Checks the signature test of a file with certificates made on the spot. Two roots each issue one
 * signer, the maker and an outsider, and a file signed by each is verified. Missing, unsigned and
 * altered files must then be refused.
 */
#include <gtest/gtest.h>

#include "foundation/codesign/code_signature.h"
#include "foundation/codesign/crypt_utils.h"
#include "startup/utils/nxbs_utils.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace {

using velna::testing::MakeIssued;
using velna::testing::MakeRootCa;
using velna::testing::TempDir;
using velna::testing::TestIdentity;

class SignatureTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(SignatureTest, VerifiesTheMakersSignature) {
  const TestIdentity makerRoot = MakeRootCa("Velna Test Root");
  const TestIdentity maker = MakeIssued(makerRoot, "Velna Systems Incorporated", false);
  const TestIdentity otherRoot = MakeRootCa("Other Test Root");
  const TestIdentity other = MakeIssued(otherRoot, "Other Company Inc", false);
  // Both roots go into the bundle, so the refusal of the outsider's file below does not come from
  // an unknown root.
  const std::string roots = dir_.WriteFile("roots.pem", makerRoot.certPem + otherRoot.certPem);
  VORERaruz::CryptUtils::SetTrustBundlePath(roots);

  const std::string signedFile = dir_.WriteFile("Install", "program");
  std::string error;
  ASSERT_TRUE(velna::codesign::SignPath(signedFile, maker.keyPem, maker.certPem, "", error))
      << error;
  EXPECT_TRUE(NXBSUtils::verifyFileSignature(signedFile));

  const std::string otherFile = dir_.WriteFile("Other", "program");
  ASSERT_TRUE(velna::codesign::SignPath(otherFile, other.keyPem, other.certPem, "", error))
      << error;
  EXPECT_FALSE(NXBSUtils::verifyFileSignature(otherFile));

  EXPECT_FALSE(NXBSUtils::verifyFileSignature(dir_.Path("missing")));
  // Holds the same content as the signed files, so only the lack of a signature sets it apart.
  EXPECT_FALSE(NXBSUtils::verifyFileSignature(dir_.WriteFile("Unsigned", "program")));
  // The path that verified above gets new content after signing and must now fail.
  dir_.WriteFile("Install", "changed program");
  EXPECT_FALSE(NXBSUtils::verifyFileSignature(signedFile));
}

}  // namespace
