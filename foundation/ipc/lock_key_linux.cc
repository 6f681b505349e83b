#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  if (geteuid() == 0) {
    ConsoleUserInfo user;
    if (GetConsoleUser(user) && user.uid != 0) {
      options.mode = 0660;
      options.group = user.gid;
    }
  }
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

}  // namespace

bool CanRemove(const velna::SysvSemaphoreSet& set) {
  struct semid_ds ds {};
  if (!StatSet(set, &ds)) return false;
  uid_t self = geteuid();
  return self == 0 || ds.sem_perm.uid == self || ds.sem_perm.cuid == self;
}

bool IsTrusted(const velna::SysvSemaphoreSet& set) {
  struct semid_ds ds {};
  if (!StatSet(set, &ds)) return false;
  if (ds.sem_perm.mode & 0007) return false;
  uid_t self = geteuid();
  ConsoleUserInfo user;
  uid_t console = GetConsoleUser(user) ? user.uid : 0;
  // A root copy started through pkexec takes its starter's locks over,
  // whoever sits at the console.
  uid_t starter = 0;
  if (!GetPkexecRequester(starter)) starter = 0;
  auto trusted = [&](uid_t uid) {
    return uid == 0 || uid == self || uid == console || uid == starter;
  };
  return trusted(ds.sem_perm.uid) && trusted(ds.sem_perm.cuid);
}

}  // namespace VORERaruz::lockkey
