#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "foundation/ipc/internal/lock_key.h"
#include "foundation/system/console_user.h"
#include "foundation/system/sandbox_root.h"

namespace VORERaruz::lockkey {
namespace {

bool OwnedByRootOrSelf(const struct stat& info) {
  return info.st_uid == 0 || info.st_uid == geteuid();
}

// Creates the missing folders of `path` (0755), each checked not to be a link.
bool MakeFolders(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  if (errno != ENOENT) return false;
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) {
    return false;
  }
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string TemporaryKeyPath() {
  std::string path = ReRootPath("/tmp");
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) mkdir(path.c_str(), 0755);
  return path;
}

std::string KeyFolder() { return ReRootPath("/var/lib/Velna/Locks"); }

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool EnsureKeyFile(const std::string& path, bool makeParents, uid_t owner) {
  if (path.empty() || path[0] != '/') return false;
  struct stat info {};
  for (int round = 0; round < 2; ++round) {
    if (lstat(path.c_str(), &info) == 0) {
      return !S_ISLNK(info.st_mode) && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) &&
             OwnedByRootOrSelf(info);
    }
    if (errno != ENOENT) return false;
    if (makeParents) {
      auto slash = path.find_last_of('/');
      if (slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
    }
    // Created once and kept: a key must not change while anybody uses it.
    velna::ScopedFd fd(
        open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0644));
    if (fd) {
      if (owner != static_cast<uid_t>(-1) && geteuid() == 0 && owner != 0 &&
          fchown(fd.get(), owner, static_cast<gid_t>(-1)) != 0) {
        return false;
      }
      return true;
    }
    if (errno != EEXIST) return false;
    // Another process made it meanwhile: check what is there now.
  }
  return false;
}

key_t KeyFor(const std::string& path, int id) {
  return velna::SysvSemaphoreSet::MakeKey(path, id);
}

velna::SysvSemaphoreOptions OptionsFor(std::vector<unsigned short> initialValues) {
  velna::SysvSemaphoreOptions options;
  options.initialValues = std::move(initialValues);
  options.mode = 0600;
  const uid_t starter = RunStarter();
  if (geteuid() == 0 && starter != 0) options.owner = starter;
  options.accept = [](const struct ipc_perm& perm) { return IsTrusted(perm); };
  // Only root can remove another user's set; a user's run leaves it alone.
  options.replaceRefused = geteuid() == 0;
  return options;
}

namespace {

bool StatSet(const velna::SysvSemaphoreSet& set, struct semid_ds* ds) {
  union {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
  } arg;
  arg.buf = ds;
  return set.attached() && semctl(set.id(), 0, IPC_STAT, arg) == 0;
}

// The account database is walked by one thread at a time: its enumeration
// keeps one position for the whole process.
std::mutex g_accountsMutex;

// True when every user of group `gid` is one of `trusted`: its listed
// members and every account whose primary group it is. False when the group
// is unknown.
bool GroupHoldsOnly(gid_t gid, const std::function<bool(uid_t)>& trusted) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  while (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 22)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return false;
  std::vector<std::string> members;
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
    members.emplace_back(*member);
  }
  std::vector<char> userBuffer(16384);
  for (const std::string& name : members) {
    struct passwd user {};
    struct passwd* known = nullptr;
    if (getpwnam_r(name.c_str(), &user, userBuffer.data(), userBuffer.size(), &known) != 0 ||
        known == nullptr || !trusted(user.pw_uid)) {
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(g_accountsMutex);
  setpwent();
  bool onlyTrusted = true;
  struct passwd user {};
  struct passwd* next = nullptr;
  int result = 0;
  while (onlyTrusted &&
         (result = getpwent_r(&user, userBuffer.data(), userBuffer.size(), &next)) == 0 &&
         next != nullptr) {
    if (user.pw_gid == gid && !trusted(user.pw_uid)) onlyTrusted = false;
  }
  endpwent();
  // A walk that broke off early has not seen every account.
  return onlyTrusted && (result == 0 || result == ENOENT);
}

}  // namespace

bool CanRemove(const velna::SysvSemaphoreSet& set) {
  struct semid_ds ds {};
  if (!StatSet(set, &ds)) return false;
  uid_t self = geteuid();
  return self == 0 || ds.sem_perm.uid == self || ds.sem_perm.cuid == self;
}

bool IsTrusted(const struct ipc_perm& perm) {
  // Open to every user: anybody could take, release or remove it.
  if (perm.mode & 0007) return false;
  const uid_t self = geteuid();
  const uid_t starter = RunStarter();
  // Never the console user for being at the screen: a user who sat there
  // during an earlier run has no say in this one.
  const std::function<bool(uid_t)> trusted = [self, starter](uid_t uid) {
    return uid == 0 || uid == self || uid == starter;
  };
  if (!trusted(perm.uid) || !trusted(perm.cuid)) return false;
  // Group bits reach everybody in either group (its gid and its creator's).
  if (perm.mode & 0020) {
    return GroupHoldsOnly(perm.gid, trusted) &&
           (perm.cgid == perm.gid || GroupHoldsOnly(perm.cgid, trusted));
  }
  return true;
}

}  // namespace VORERaruz::lockkey
