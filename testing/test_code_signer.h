#pragma once

#include <string>

#include "testing/test_pki.h"

namespace velna::testing {

// A code signer made at test time whose leaf names the maker, and whose root
// the installer trusts below a sandbox root: the constructor writes the root
// as the trust bundle <sandboxRoot>/etc/velna/codesign-roots.pem.
class TestCodeSigner {
 public:
  explicit TestCodeSigner(const std::string& sandboxRoot);

  // Signs the file or folder at `path` (writes `path`.p7s); fails the test
  // when that does not work.
  void Sign(const std::string& path) const;

 private:
  TestIdentity root_;
  TestIdentity leaf_;
};

}  // namespace velna::testing
