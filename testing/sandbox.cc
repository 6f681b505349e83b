#include "testing/sandbox.h"

#include <pwd.h>
#include <sys/ipc.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/ipc/internal/lock_key.h"
#include "foundation/ipc/sysv_semaphore.h"
#include "foundation/logging/log_target_default.h"
#include "foundation/system/sandbox_root.h"
#include "testing/semaphore_set.h"

namespace velna::testing {

ScopedSandboxRoot::ScopedSandboxRoot() : env_("VELNA_SANDBOX_ROOT", dir_.path()) {
  // It stands in for "/", which every user reads and passes through (to
  // their home below it, for one).
  (void)chmod(dir_.path().c_str(), 0755);
}

ScopedSandboxRoot::~ScopedSandboxRoot() {
  // While the sandbox's files still stand: their keys are those of its sets.
  (void)RemoveSemaphoreSetsWithKeys(SandboxLockKeys(dir_.path()));
}

std::set<key_t> SandboxLockKeys(const std::string& root) {
  namespace fs = std::filesystem;
  std::set<key_t> keys;
  auto add = [&keys](const std::string& path, int id) {
    const key_t key = velna::SysvSemaphoreSet::MakeKey(path, id);
    // IPC_PRIVATE would stand for every private set on the machine.
    if (key != -1 && key != IPC_PRIVATE) keys.insert(key);
  };
  // Key files stand for nothing else: each id they can key (ftok takes its
  // low byte) is a lock of this sandbox. A link is passed over: ftok would
  // key the file it leads to, which is not the sandbox's. The temporary
  // folder is looked at, never made.
  std::vector<std::string> keyFiles;
  std::error_code error;
  std::error_code typeError;
  const std::string temporary = VORERaruz::ReRootPath("/tmp");
  if (fs::is_directory(fs::symlink_status(temporary, typeError))) keyFiles.push_back(temporary);
  for (fs::directory_iterator it(VORERaruz::lockkey::KeyFolder(), error), end;
       !error && it != end; it.increment(error)) {
    if (!it->is_symlink(typeError)) keyFiles.push_back(it->path().string());
  }
  for (const std::string& file : keyFiles) {
    if (file.compare(0, root.size() + 1, root + "/") != 0) continue;
    for (int id = 0; id < 256; ++id) add(file, id);
  }
  // The log lock of each log file.
  error.clear();
  for (fs::recursive_directory_iterator
           it(root, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    if (it->symlink_status(typeError).type() == fs::file_type::regular &&
        it->path().extension() == ".log") {
      add(it->path().string(), zizi::LogTargetDefault::kLockProjectId);
    }
  }
  return keys;
}

namespace {

// The account of `name` when such a user exists on this machine.
bool FindUser(const char* name, TestUserAccount& out) {
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) {
    return false;
  }
  out = {name, entry.pw_uid, entry.pw_gid};
  return true;
}

std::string ExistingUser(const char* name) {
  TestUserAccount account;
  return FindUser(name, account) ? account.name : "";
}

}  // namespace

bool FindTestUser(TestUserAccount& out) { return FindUser("velnatest", out); }

std::string TestUserName() { return ExistingUser("velnatest"); }

std::string SecondTestUserName() { return ExistingUser("velnatest2"); }

}  // namespace velna::testing
