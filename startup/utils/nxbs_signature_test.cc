#include <gtest/gtest.h>

#include "foundation/codesign/code_signature.h"
#include "foundation/codesign/crypt_utils.h"
#include "startup/utils/nxbs_utils.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {

using velna::testing::ReadFile;
using velna::testing::RunProgram;
using velna::testing::TempDir;

// A root certificate authority and a code-signing leaf issued by it, made
// with the openssl tool in `dir`. Returns false when a step fails.
bool MakeSigner(const TempDir& dir, const std::string& leafName, const std::string& prefix) {
  const std::string ca = dir.Path(prefix + "ca");
  const std::string leaf = dir.Path(prefix + "leaf");
  dir.WriteFile(prefix + "leaf.ext",
                "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n");
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj",
       "/CN=Velna Test Root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       leaf + ".key", "-out", leaf + ".csr", "-subj", "/CN=" + leafName},
      {"x509", "-req", "-in", leaf + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
       "-set_serial", "2", "-days", "2", "-out", leaf + ".pem", "-extfile", leaf + ".ext"},
  };
  for (const auto& step : steps) {
    if (RunProgram("/usr/bin/openssl", step).exitCode != 0) return false;
  }
  return true;
}

class SignatureTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(SignatureTest, VerifiesTheMakersSignature) {
  ASSERT_TRUE(MakeSigner(dir_, "Velna Systems Incorporated", "velna-"));
  ASSERT_TRUE(MakeSigner(dir_, "Other Company Inc", "other-"));
  const std::string roots = dir_.WriteFile(
      "roots.pem", ReadFile(dir_.Path("velna-ca.pem")) + ReadFile(dir_.Path("other-ca.pem")));
  VORERaruz::CryptUtils::SetTrustBundlePath(roots);

  const std::string signedFile = dir_.WriteFile("Install", "program");
  std::string error;
  ASSERT_TRUE(velna::codesign::SignPath(signedFile, ReadFile(dir_.Path("velna-leaf.key")),
                                        ReadFile(dir_.Path("velna-leaf.pem")), "", error))
      << error;
  EXPECT_TRUE(NXBSUtils::verifyFileSignature(signedFile));

  const std::string otherFile = dir_.WriteFile("Other", "program");
  ASSERT_TRUE(velna::codesign::SignPath(otherFile, ReadFile(dir_.Path("other-leaf.key")),
                                        ReadFile(dir_.Path("other-leaf.pem")), "", error))
      << error;
  EXPECT_FALSE(NXBSUtils::verifyFileSignature(otherFile));

  EXPECT_FALSE(NXBSUtils::verifyFileSignature(dir_.Path("missing")));
  EXPECT_FALSE(NXBSUtils::verifyFileSignature(dir_.WriteFile("Unsigned", "program")));
  dir_.WriteFile("Install", "changed program");
  EXPECT_FALSE(NXBSUtils::verifyFileSignature(signedFile));
}

}  // namespace
