#include "standins/install_manager/nxim_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/folder_walk.h"
#include "foundation/logging/util_log.h"
#include "standins/install_manager/nxim_tree.h"

namespace nxim_standin {
namespace {

using velna::ScopedFd;

// Derived keys a run tries when its stage's name is taken by something
// that is not its own.
constexpr int kStageKeyTries = 8;

bool SameEntry(const struct stat& one, const struct stat& other) {
  return one.st_ino == other.st_ino && one.st_dev == other.st_dev;
}

// "<kStagePrefix><16 hexadecimal digits>" after `skip` characters of `name`.
bool IsStageName(const std::string& name, size_t skip = 0) {
  const std::string prefix = kStagePrefix;
  if (name.size() != skip + prefix.size() + 16 ||
      name.compare(skip, prefix.size(), prefix) != 0)
    return false;
  return name.find_first_not_of("0123456789abcdef", skip + prefix.size()) == std::string::npos;
}

// Whether the stage open at `stage` holds nothing but, maybe, its lock file
// (and could be read).
bool IsEmptyStage(int stage) {
  bool whole = false;
  const std::vector<std::string> names = VORERaruz::EntriesOf(stage, &whole);
  return whole && (names.empty() || (names.size() == 1 && names[0] == kStageLockName));
}

// Whether `info` is a lock file of a stage: a regular file of this user
// with no other name that nobody else may open (whoever has it open can
// hold its lock).
bool IsLockFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1 &&
         (info.st_mode & 077) == 0;
}

// Whether the tree `info` at `path` that cannot be removed is told of for
// the first time in this run of the library: the run names it once, however
// often it tries it again (a retried operation). Any thread.
bool FirstTellingOf(const std::string& path, const struct stat& info) {
  static std::mutex mutex;
  static std::set<std::tuple<std::string, dev_t, ino_t>> told;
  std::lock_guard<std::mutex> lock(mutex);
  return told.emplace(path, info.st_dev, info.st_ino).second;
}

constexpr int kLockOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The lock file of the stage open at `stage`, open, when there is one;
// invalid otherwise (also for anything else at its name).
ScopedFd OpenLockFile(int stage) {
  ScopedFd fd(::openat(stage, kStageLockName, kLockOpenFlags));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !IsLockFile(info)) return ScopedFd();
  return fd;
}

// The lock file of the stage open at `stage`, open, made where there is
// none; anything else at its name (which only this user can have put into
// the stage: a package's entry, say) is removed first. Invalid, with errno,
// when it cannot be made.
ScopedFd MakeLockFile(int stage) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct stat there {};
    if (::fstatat(stage, kStageLockName, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        !IsLockFile(there) && !VORERaruz::RemoveTreeAt(stage, kStageLockName)) {
      return ScopedFd();
    }
    ScopedFd fd(::openat(stage, kStageLockName, kLockOpenFlags | O_CREAT, 0600));
    struct stat info {};
    if (fd.valid() && ::fstat(fd.get(), &info) == 0 && IsLockFile(info)) return fd;
    if (!fd.valid() && errno != EEXIST && errno != ELOOP && errno != ENXIO && errno != EISDIR) {
      return ScopedFd();
    }
  }
  errno = EAGAIN;
  return ScopedFd();
}

}  // namespace

std::string OldTreeName(const std::string& stage) { return StageName("old-" + stage); }

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string StageKey(const std::vector<std::string>& parts) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const std::string& part : parts) {
    for (unsigned char c : part + '\0') {
      hash ^= c;
      hash *= 1099511628211ull;
    }
  }
  char text[17];
  snprintf(text, sizeof text, "%016" PRIx64, hash);
  return text;
}

std::string StageName(const std::string& key) { return kStagePrefix + key; }

std::string StagePath(const std::string& folder, const std::string& key) {
  std::string parent = ParentOf(folder);
  return (parent == "/" ? "" : parent) + "/" + StageName(key);
}

std::string RemovalPath(const std::string& folder) {
  return StagePath(folder, "removing-" + StageKey({folder}));
}

std::vector<std::string> RemovalNames(const std::string& folder) {
  const std::string key = StageKey({folder});
  std::vector<std::string> names;
  for (int i = 0; i < kStageKeyTries; ++i) {
    names.push_back(
        StageName("removing-" + (i == 0 ? key : StageKey({key, std::to_string(i)}))));
  }
  return names;
}

std::string FreeStageKey(const Place& place, const std::string& key,
                         velna::RandomSource& random) {
  for (int i = 0; i < kStageKeyTries; ++i) {
    const std::string candidate = i == 0 ? key : StageKey({key, std::to_string(i)});
    if (!place.has(StageName(candidate)) ||
        IsMarkedFolderAt(place.fd(), StageName(candidate))) {
      return candidate;
    }
  }
  VORERaruz::UtilLog(40, "NXIM",
                     "Every stage name of %s beside %s is taken by something that is not the "
                     "installer's: the stage gets a name drawn at random",
                     key.c_str(), place.folder().c_str());
  for (int i = 0; i < kStageKeyTries; ++i) {
    const std::string drawn = UnpredictableStageKey(random);
    if (!drawn.empty() && !place.has(StageName(drawn))) return drawn;
  }
  return key;
}

std::string UnpredictableStageKey(velna::RandomSource& random) {
  return velna::RandomHex(8, random);
}

bool OpenStage(const Place& place, const std::string& stage, std::string& error) {
  if (::mkdirat(place.fd(), stage.c_str(), 0700) == 0) return true;
  const int made = errno;
  if (made == EEXIST && IsMarkedFolderAt(place.fd(), stage)) return true;
  error = made == EEXIST ? place.path(stage) + " is not a folder of the installer"
                         : "cannot make " + place.path(stage) + ": " + std::strerror(made);
  return false;
}

bool HoldStage(const Place& place, const std::string& stage, StageHold& hold,
               std::string& error) {
  hold.reset();
  ScopedFd fd(OpenTree(place.fd(), stage));
  struct stat held {};
  struct stat now {};
  if (!fd.valid() || ::fstat(fd.get(), &held) != 0) {
    error = "cannot open " + place.path(stage) + ": " + std::strerror(errno);
    return false;
  }
  // A folder at the name that the library did not make (it carries no
  // mark, and is not the empty one OpenStage has just made) is not used.
  if (held.st_uid != ::geteuid() ||
      (FolderOfMark(fd.get()).empty() && !IsEmptyStage(fd.get()))) {
    error = place.path(stage) + " is not a folder of the installer";
    return false;
  }
  ScopedFd lock(MakeLockFile(fd.get()));
  struct stat locked {};
  if (!lock.valid() || ::fstat(lock.get(), &locked) != 0) {
    error = "cannot lock " + place.path(stage) + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    error = place.path(stage) + " is in use by another run";
    return false;
  }
  // Still the folder of that name, and its lock file: a clean-up may have
  // removed them before the lock was taken.
  if (::fstatat(place.fd(), stage.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameEntry(held, now) ||
      ::fstatat(fd.get(), kStageLockName, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameEntry(locked, now)) {
    error = place.path(stage) + " was removed while it was opened";
    return false;
  }
  StageStamp stamp;
  if (!ReadStamp(fd.get(), stamp) && FolderOfMark(fd.get()) != place.folder() &&
      (!WriteWhole(fd.get(), kStageNoteName, place.folder()) || ::fsync(fd.get()) != 0)) {
    error = "cannot write into " + place.path(stage) + ": " + std::strerror(errno);
    return false;
  }
  hold.tree = std::move(fd);
  hold.lock = std::move(lock);
  return true;
}

HeldStage Held(const StageHold& hold, const std::string& shown) {
  const int fd = hold.tree.get();
  return {fd, "/proc/self/fd/" + std::to_string(fd) + "/.", shown};
}

int RemoveDeadStages(const Place& place) {
  const std::string old = StageName("old-");
  std::vector<std::string> names;
  for (const std::string& name : VORERaruz::EntriesOf(place.fd())) {
    // Stages and old trees ("old-" and a stage's name).
    if (IsStageName(name) || (name.rfind(old, 0) == 0 && IsStageName(name, old.size()))) {
      names.push_back(name);
    }
  }
  // A swap stopped between its renames: its new tree (the stamped stage)
  // and the old one stay for the run that settles its folder.
  std::vector<std::string> halfSwapped;
  for (const std::string& name : names) {
    if (IsStageName(name) && IsHalfSwapped(place, name)) {
      halfSwapped.push_back(name);
      halfSwapped.push_back(OldTreeName(name));
    }
  }
  int removed = 0;
  for (const std::string& name : names) {
    if (std::find(halfSwapped.begin(), halfSwapped.end(), name) != halfSwapped.end()) continue;
    ScopedFd fd(OpenTree(place.fd(), name));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid()) continue;
    // Held by a live run: its lock file is locked. (An old tree at a stage's
    // name has none; a lock another user took on the folder itself counts
    // for nothing.) The lock stays this run's until the tree is gone.
    ScopedFd lock(OpenLockFile(fd.get()));
    if (lock.valid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat now {};
    if (::fstatat(place.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameEntry(info, now)) {
      continue;
    }
    // Only what the library marked for this folder: a folder without the
    // mark is not the library's to remove, whoever put it at this name.
    const std::string owner = FolderOfMark(fd.get());
    if (owner.empty()) {
      VORERaruz::UtilLog(40, "NXIM",
                         "%s is left as it is: it does not carry the installer's mark",
                         place.path(name).c_str());
    }
    if (owner != place.folder()) continue;
    if (!RemoveTreeOpenAt(place.fd(), name, fd.get(), place.folder())) {
      // What stays keeps the mark: every later run tries it again.
      const int error = errno;
      if (FirstTellingOf(place.path(name), info)) {
        VORERaruz::UtilLog(40, "NXIM",
                           "%s, left by a run that has ended, stays for a later run to "
                           "remove: %s",
                           place.path(name).c_str(),
                           VORERaruz::RemovalErrorText(error).c_str());
      }
      continue;
    }
    ++removed;
    VORERaruz::UtilLog(30, "NXIM", "Removed %s, left by a run that has ended",
                       place.path(name).c_str());
  }
  return removed;
}

bool RemoveLeftLockFile(int tree) {
  ScopedFd lock(OpenLockFile(tree));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat held {};
  struct stat now {};
  // Still the file that was locked, then gone with the lock held.
  return ::fstat(lock.get(), &held) == 0 &&
         ::fstatat(tree, kStageLockName, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameEntry(held, now) && ::unlinkat(tree, kStageLockName, 0) == 0 && ::fsync(tree) == 0;
}

bool IsHalfSwapped(const Place& place, const std::string& stage) {
  StageStamp stamp;
  return ReadStampOf(place, stage, stamp) && ParentOf(stamp.folder) == place.parentPath() &&
         !place.has(NameOf(stamp.folder)) && IsOwnFolderAt(place.fd(), OldTreeName(stage));
}

bool ClearStage(int stage, const std::vector<std::string>& keep) {
  bool whole = false;
  const std::vector<std::string> names = VORERaruz::EntriesOf(stage, &whole);
  int firstError = whole ? 0 : errno;
  for (const std::string& name : names) {
    if (name == kStageNoteName || name == kStageLockName ||
        std::find(keep.begin(), keep.end(), name) != keep.end()) {
      continue;
    }
    if (!VORERaruz::RemoveTreeAt(stage, name.c_str()) && firstError == 0) firstError = errno;
  }
  errno = firstError;
  return firstError == 0;
}

bool SwapIn(const Place& place, const std::string& stage, const std::string& replaced,
            std::string& error) {
  const int parent = place.fd();
  const char* folder = place.name().c_str();
  const auto failed = [&](const char* what) {
    error = "cannot " + std::string(what) + " " + place.path(stage) + " with " +
            place.folder() + ": " + std::strerror(errno);
    return false;
  };
  // What was moved out of the folder's name is the tree it may replace:
  // that is noted as the library's at once, so that whatever stops the run
  // before its end removes it, the next run knows it as its own. Anything
  // else goes back (by the same move), and stays as it is.
  const auto foreign = [&](const std::string& movedOut) {
    ScopedFd tree(OpenTree(parent, movedOut));
    if (tree.valid() && IsTree(tree.get(), replaced)) {
      (void)NoteFolder(tree.get(), place.folder());
      return false;
    }
    error = "cannot swap " + place.path(stage) + " with " + place.folder() +
            ": it is not the folder the installer installed there; it is left as it is";
    return true;
  };
  if (!place.has(place.name())) {
    if (::renameat2(parent, stage.c_str(), parent, folder, RENAME_NOREPLACE) != 0) {
      return failed("move");
    }
    return ::fsync(parent) == 0;
  }
  if (replaced.empty()) {
    error = place.folder() + " was made while the stage " + place.path(stage) +
            " was built; it is left as it is";
    return false;
  }
  if (::renameat2(parent, stage.c_str(), parent, folder, RENAME_EXCHANGE) == 0) {
    if (foreign(stage)) {
      (void)::renameat2(parent, stage.c_str(), parent, folder, RENAME_EXCHANGE);
      return false;
    }
    return ::fsync(parent) == 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return failed("swap");
  // A file system without an atomic exchange: three renames; a run that
  // stops in between finds the stamped stage beside a missing folder.
  const std::string old = OldTreeName(stage);
  if (::renameat(parent, folder, parent, old.c_str()) != 0) return failed("swap");
  if (foreign(old)) {
    (void)::renameat(parent, old.c_str(), parent, folder);
    return false;
  }
  if (::renameat(parent, stage.c_str(), parent, folder) != 0 ||
      ::renameat(parent, old.c_str(), parent, stage.c_str()) != 0) {
    return failed("swap");
  }
  return ::fsync(parent) == 0;
}

std::vector<std::string> StagesBeside(const Place& place) {
  std::vector<std::string> stages;
  for (const std::string& name : VORERaruz::EntriesOf(place.fd())) {
    if (IsStageName(name) && IsOwnFolderAt(place.fd(), name)) stages.push_back(name);
  }
  std::sort(stages.begin(), stages.end());
  return stages;
}

}  // namespace nxim_standin
