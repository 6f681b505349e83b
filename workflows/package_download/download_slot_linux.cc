#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "workflows/package_download/download_slot.h"

namespace {

// Tries before a lock file that keeps changing under the run counts as a
// failure.
constexpr int kTakeAttempts = 8;

// Opened for writing: a write lock needs it.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Only the writer (and root) can open a lock file of this mode.
constexpr mode_t kLockFileMode = 0600;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Others than the file's owner may open it: whoever has it open can hold a
// lock on it for as long as they like.
bool OpenToOthers(const struct stat& file) { return (file.st_mode & 077) != 0; }

// A write lock on the whole file at `fd`, without waiting.
bool WriteLock(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

}  // namespace

DownloadSlot::Take DownloadSlot::take(int folder, const std::string& name, uid_t owner) {
  release();
  const std::string lock = LockFileName(name);
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    struct stat there {};
    velna::ScopedFd fd;
    if (::fstatat(folder, lock.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Take::kFailed;
      fd.reset(::openat(folder, lock.c_str(), kOpenFlags | O_CREAT | O_EXCL, kLockFileMode));
      if (!fd.valid()) {
        if (errno == EEXIST) continue;
        return Take::kFailed;
      }
    } else if (there.st_uid != owner) {
      // Root's lock file is a root run's, which this writer cannot look
      // into; anything else of another user's is no lock of ours.
      return there.st_uid == 0 && S_ISREG(there.st_mode) ? Take::kHeld : Take::kPassed;
    } else if (!S_ISREG(there.st_mode)) {
      // The writer's own link, FIFO or device is no lock: it goes.
      if (S_ISDIR(there.st_mode)) {
        errno = EISDIR;
        return Take::kFailed;
      }
      if (::unlinkat(folder, lock.c_str(), 0) == 0 || errno == ENOENT) continue;
      return Take::kFailed;
    } else if (there.st_nlink != 1) {
      // A second name of a file of the writer's (made elsewhere, by
      // someone else): never opened, locked or removed.
      return Take::kPassed;
    } else {
      fd.reset(::openat(folder, lock.c_str(), kOpenFlags));
      if (!fd.valid()) {
        if (errno == ENOENT) continue;
        return Take::kFailed;
      }
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return Take::kFailed;
    if (opened.st_uid != owner || !S_ISREG(opened.st_mode)) continue;
    if (opened.st_nlink != 1) return Take::kPassed;
    const Take taken = hold(folder, std::move(fd), opened, lock, name);
    if (taken == Take::kFailed && errno == ESTALE) continue;
    if (!OpenToOthers(opened)) return taken;
    // A lock file others can open is no lock: another user who has it open
    // could hold it against every later run. Held, it goes (removed while
    // held, so that a run that opened it meanwhile sees that it is gone) and
    // a private one is made; held by someone else, the name is passed over.
    if (taken == Take::kHeld) return Take::kPassed;
    if (taken != Take::kTaken) return taken;
    release();
  }
  errno = EAGAIN;
  return Take::kFailed;
}

DownloadSlot::Take DownloadSlot::takeLeft(int folder, const std::string& name, uid_t owner) {
  release();
  const std::string lock = LockFileName(name);
  struct stat there {};
  if (::fstatat(folder, lock.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(there.st_mode) || there.st_uid != owner || there.st_nlink != 1 ||
      there.st_size != 0) {
    return Take::kHeld;
  }
  velna::ScopedFd fd(::openat(folder, lock.c_str(), kOpenFlags));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !SameFile(opened, there) ||
      opened.st_nlink != 1) {
    return Take::kHeld;
  }
  const Take taken = hold(folder, std::move(fd), opened, lock, name);
  return taken == Take::kFailed && errno == ESTALE ? Take::kHeld : taken;
}

DownloadSlot::Take DownloadSlot::hold(int folder, velna::ScopedFd fd, const struct stat& opened,
                                      const std::string& lock, const std::string& name) {
  if (!WriteLock(fd.get())) {
    return errno == EAGAIN || errno == EACCES ? Take::kHeld : Take::kFailed;
  }
  // Still the file at that name: its last holder may have removed it
  // between the open and the lock.
  struct stat now {};
  if (::fstatat(folder, lock.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(opened, now)) {
    errno = ESTALE;
    return Take::kFailed;
  }
  velna::ScopedFd own(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) return Take::kFailed;
  folder_ = std::move(own);
  lock_ = lock;
  name_ = name;
  fd_ = std::move(fd);
  return Take::kTaken;
}

void DownloadSlot::release() {
  if (!fd_.valid()) return;
  struct stat held {};
  struct stat there {};
  if (::fstat(fd_.get(), &held) == 0 &&
      ::fstatat(folder_.get(), lock_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(held, there)) {
    (void)::unlinkat(folder_.get(), lock_.c_str(), 0);
  }
  fd_.reset();
  folder_.reset();
  lock_.clear();
  name_.clear();
}
