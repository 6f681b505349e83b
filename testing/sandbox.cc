#include "testing/sandbox.h"

#include <pwd.h>
#include <sys/stat.h>

#include <vector>

namespace velna::testing {

ScopedSandboxRoot::ScopedSandboxRoot() : env_("VELNA_SANDBOX_ROOT", dir_.path()) {
  // It stands in for "/", which every user reads and passes through (to
  // their home below it, for one).
  (void)chmod(dir_.path().c_str(), 0755);
}

std::string TestUserName() {
  static const char kName[] = "velnatest";
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(kName, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) {
    return "";
  }
  return kName;
}

}  // namespace velna::testing
