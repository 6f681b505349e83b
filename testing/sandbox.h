#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <set>
#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velna::testing {

// A fresh sandbox root: VELNA_SANDBOX_ROOT points at a new temporary folder
// for the lifetime of the object, so every machine-wide folder and every
// user's home resolve below it. Like "/", it is open to every user (mode
// 0755). Removed afterwards, together with the semaphore sets of its own
// locks (SandboxLockKeys), which would outlive it in the kernel.
class ScopedSandboxRoot {
 public:
  ScopedSandboxRoot();
  ~ScopedSandboxRoot();
  ScopedSandboxRoot(const ScopedSandboxRoot&) = delete;
  ScopedSandboxRoot& operator=(const ScopedSandboxRoot&) = delete;

  const std::string& root() const { return dir_.path(); }
  std::string Path(const std::string& relative) const { return dir_.Path(relative); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// The keys of the semaphore sets that the locks of the sandbox at `root`
// (the current sandbox root) use: the log lock of each log file below it,
// and the machine-wide locks keyed by its temporary key file and by the
// files of its lock-key folder (the installation, bootstrapper and LBS
// locks among them; every id such a file can key).
std::set<key_t> SandboxLockKeys(const std::string& root);

// A sandbox root for a whole test binary: register one with
// ::testing::AddGlobalTestEnvironment when every test of the binary must run
// below a sandbox root (code that writes into machine-wide or user folders
// on its own, such as the engine's log).
class SandboxRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { sandbox_ = std::make_unique<ScopedSandboxRoot>(); }
  void TearDown() override { sandbox_.reset(); }

 private:
  std::unique_ptr<ScopedSandboxRoot> sandbox_;
};

// The name of the unprivileged user that tests use as "another user" and as
// the console user; scripts/test creates it when missing. Empty when the
// user does not exist on this machine.
std::string TestUserName();

// The test user's account; false when the user does not exist here.
struct TestUserAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};
bool FindTestUser(TestUserAccount& out);

// The name of a second unprivileged user ("velnatest2"), neither the console
// user nor a run's starter in any test: a stranger to the run.
// scripts/setup-test-env creates it; empty when it does not exist.
std::string SecondTestUserName();

}  // namespace velna::testing
