/*
 * Issues a code-signing leaf from a fresh root, publishes the root in the sandbox's trust bundle
 * and signs paths with the leaf.
 */
#include "testing/test_code_signer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/codesign/code_signature.h"
#include "testing/temp_dir.h"

namespace velna::testing {

// root_ must stay declared before leaf_, because members are initialised in that order and the
// leaf needs the root.
TestCodeSigner::TestCodeSigner(const std::string& sandboxRoot)
    : root_(MakeRootCa("Velna Test Root")),
      leaf_(MakeIssued(root_, "Velna Inc. Test Code Signing", false)) {
  MakeDirs(sandboxRoot + "/etc/velna");
  std::ofstream bundle(sandboxRoot + "/etc/velna/codesign-roots.pem", std::ios::trunc);
  bundle << root_.certPem;
  EXPECT_TRUE(bundle.good());
}

void TestCodeSigner::Sign(const std::string& path) const {
  std::string error;
  EXPECT_TRUE(velna::codesign::SignPath(path, leaf_.keyPem, leaf_.certPem, "", error))
      << path << ": " << error;
}

}  // namespace velna::testing
