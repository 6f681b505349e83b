#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/folder_walk.h"
#include "foundation/ipc/internal/lock_key.h"
#include "foundation/ipc/internal/semaphore_set_table.h"
#include "foundation/ipc/root_hold.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/console_user.h"
#include "foundation/system/sandbox_root.h"

namespace VORERaruz::lockkey {
namespace {

constexpr const char* kComponent = "MachineLock";

bool OwnedByRootOrSelf(const struct stat& info) {
  return info.st_uid == 0 || info.st_uid == geteuid();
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
      velna::ScopedFd parent;
      std::vector<std::string> missing;
      if (slash > 0 && !WalkToFolder(path.substr(0, slash),
                                     {.links = LinkRule::kFollowRootOnly, .makeMissing = true},
                                     parent, missing)) {
        return false;
      }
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
  return OptionsFor(std::move(initialValues), RunStarter());
}

velna::SysvSemaphoreOptions OptionsFor(std::vector<unsigned short> initialValues,
                                       uid_t partner) {
  velna::SysvSemaphoreOptions options;
  options.initialValues = std::move(initialValues);
  options.mode = 0600;
  if (geteuid() == 0 && partner != 0 && partner != static_cast<uid_t>(-1)) {
    options.owner = partner;
  }
  options.judge = [partner, idle = options.initialValues](int id, const struct semid_ds& ds) {
    return JudgeSet(id, ds, partner, idle);
  };
  options.removeAtExit = true;
  return options;
}

namespace {

// The owner of set `id` from the kernel's list that every user may read
// (-1 when it is not there).
uid_t PublicOwnerOf(int id) {
  const std::unique_ptr<FILE, int (*)(FILE*)> list(fopen("/proc/sysvipc/sem", "re"), &fclose);
  if (!list) return static_cast<uid_t>(-1);
  char line[512];
  uid_t owner = static_cast<uid_t>(-1);
  // key semid perms nsems uid gid cuid cgid otime ctime
  while (fgets(line, sizeof line, list.get()) != nullptr) {
    long long key = 0;
    int semid = -1;
    unsigned perms = 0;
    unsigned long nsems = 0;
    unsigned long uid = 0;
    if (sscanf(line, "%lld %d %o %lu %lu", &key, &semid, &perms, &nsems, &uid) == 5 &&
        semid == id) {
      owner = static_cast<uid_t>(uid);
      break;
    }
  }
  return owner;
}

std::string UserName(uid_t uid) {
  if (uid == static_cast<uid_t>(-1)) return "another user";
  ConsoleUserInfo user;
  if (GetUserInfo(uid, user)) return user.name + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

}  // namespace

bool CanRemove(const velna::SysvSemaphoreSet& set) {
  return set.attached() && velna::semaphore_set_table::MayRemove(set.id());
}

bool IsTrusted(const struct ipc_perm& perm, uid_t partner) {
  // Open to every user: anybody could take, release or remove it.
  if (perm.mode & 0007) return false;
  const uid_t self = geteuid();
  const uid_t starter = RunStarter();
  // Never the console user for being at the screen: a user who sat there
  // during an earlier run has no say in this one.
  const std::function<bool(uid_t)> trusted = [self, starter, partner](uid_t uid) {
    return uid == 0 || uid == self || uid == starter || uid == partner;
  };
  if (!trusted(perm.uid) || !trusted(perm.cuid)) return false;
  // Group bits reach everybody in either group (its gid and its creator's).
  if (perm.mode & 0020) {
    return GroupHoldsOnly(perm.gid, trusted) &&
           (perm.cgid == perm.gid || GroupHoldsOnly(perm.cgid, trusted));
  }
  return true;
}

bool ValuesFit(int id, const struct semid_ds& ds, const std::vector<unsigned short>& idle) {
  const size_t count = std::min<size_t>(ds.sem_nsems, idle.size());
  for (size_t index = 0; index < count; ++index) {
    // A user count has no bound; a lock's places are its value at rest.
    if (idle[index] == 0) continue;
    const int value = semctl(id, static_cast<int>(index), GETVAL);
    if (value > static_cast<int>(idle[index])) return false;
  }
  return true;
}

velna::SetJudgement JudgeSet(int id, const struct semid_ds& ds, uid_t partner,
                             const std::vector<unsigned short>& idle) {
  // More free places than the lock has: somebody set them; no run's count.
  const bool fits = ValuesFit(id, ds, idle);
  const bool trusted = IsTrusted(ds.sem_perm, partner);
  if (fits && trusted) return velna::SetJudgement::kUse;
  if (geteuid() != 0) {
    // A user's run cannot tell whose run any other set is: it counts the
    // lock as taken, and replaces only a set of its own that its values
    // made unfit.
    return trusted && velna::semaphore_set_table::MayRemove(id) ? velna::SetJudgement::kReplace
                                                                : velna::SetJudgement::kRefuse;
  }
  // Root counts only what root alone can change: whatever processes have
  // touched this set, it is another run's only while a root process holds
  // a place of its key; then it is left alone, and otherwise replaced.
  return RootHold::AnyHeld(ds.sem_perm.__key) ? velna::SetJudgement::kRefuse
                                              : velna::SetJudgement::kReplace;
}

void ReportRefusedSet(int lockId, key_t key) {
  if (RootHold::AnyHeld(key)) {
    ReportRootHold(lockId);
    return;
  }
  const int id = semget(key, 0, 0);
  if (id < 0) return;
  struct semid_ds ds {};
  if (!velna::semaphore_set_table::Stat(id, &ds)) {
    // Only the kernel's public list says whose it is.
    const std::string owner = UserName(PublicOwnerOf(id));
    UtilLog(50, kComponent,
            "Lock %d: its semaphore set (key 0x%08x) belongs to %s, and this run may not read "
            "it: either a run of that user holds the lock, or a run that was killed left the "
            "set behind. A left set is cleared by the next run as root or as %s.",
            lockId, static_cast<unsigned>(key), owner.c_str(), owner.c_str());
    return;
  }
  const std::string owner = UserName(ds.sem_perm.uid);
  UtilLog(50, kComponent,
          "Lock %d: its semaphore set (key 0x%08x) of %s is not this run's to use (users this "
          "run does not trust could change it, or its values fit no such lock), and this run "
          "may not remove it. It is cleared by the next run as root or as %s.",
          lockId, static_cast<unsigned>(key), owner.c_str(), owner.c_str());
}

void ReportRootHold(int lockId) {
  UtilLog(50, kComponent, "Lock %d is held by another run as root.", lockId);
}

void ReportContestedSet(int lockId, key_t key, uid_t owner) {
  const std::string maker = UserName(owner);
  UtilLog(40, kComponent,
          "Lock %d: its semaphore set (key 0x%08x) was made again by %s each time this run "
          "removed it; no run as root holds the lock, so this run holds it where only root can "
          "(%s) and goes on without the set.",
          lockId, static_cast<unsigned>(key), maker.c_str(), RootHoldFolder().c_str());
}

void ReportTableFull(int lockId, key_t key) {
  UtilLog(50, kComponent,
          "Lock %d: no semaphore set can be made for it (key 0x%08x): the machine's table of "
          "semaphore sets is full. Sets stay until they are removed, also after the programs "
          "that made them have ended: ipcs -s lists them, ipcrm -s <id> (as their owner or as "
          "root) removes one.",
          lockId, static_cast<unsigned>(key));
}

bool TakeContestedLock(int lockId, key_t key, int places, std::chrono::milliseconds wait,
                       uid_t owner, RootHold& hold) {
  // Only root has a hold that nobody else can take or keep.
  if (geteuid() != 0) {
    errno = EAGAIN;
    return false;
  }
  if (!hold.Take(key, places, wait)) {
    const int error = errno;
    if (error == EAGAIN) ReportRootHold(lockId);
    errno = error;
    return false;
  }
  ReportContestedSet(lockId, key, owner);
  return true;
}

}  // namespace VORERaruz::lockkey
