#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "workflows/package_download/download_slot.h"

namespace {

// Tries before a lock file that keeps changing under the run counts as a
// failure.
constexpr int kTakeAttempts = 8;

constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string LockPath(const std::string& folder, const std::string& name) {
  return (folder.empty() || folder.back() == '/' ? folder : folder + "/") +
         DownloadSlot::LockFileName(name);
}

}  // namespace

DownloadSlot::Take DownloadSlot::take(const std::string& folder, const std::string& name) {
  release();
  const std::string path = LockPath(folder, name);
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    velna::ScopedFd fd(::open(path.c_str(), kOpenFlags | O_CREAT, 0644));
    struct stat opened {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
      // A link, FIFO, device or socket at the name is not a lock of ours.
      const int error = errno;
      struct stat there {};
      if (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode) &&
          !S_ISDIR(there.st_mode) && ::unlink(path.c_str()) == 0) {
        continue;
      }
      errno = fd.valid() ? EINVAL : error;
      return Take::kFailed;
    }
    const Take taken = hold(std::move(fd), opened, path, name);
    if (taken != Take::kFailed || errno != ESTALE) return taken;
  }
  errno = EAGAIN;
  return Take::kFailed;
}

DownloadSlot::Take DownloadSlot::takeLeft(const std::string& folder, const std::string& name,
                                          uid_t owner) {
  release();
  const std::string path = LockPath(folder, name);
  struct stat there {};
  if (::lstat(path.c_str(), &there) != 0 || !S_ISREG(there.st_mode) || there.st_uid != owner ||
      there.st_size != 0) {
    return Take::kHeld;
  }
  velna::ScopedFd fd(::open(path.c_str(), kOpenFlags));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !SameFile(opened, there)) {
    return Take::kHeld;
  }
  const Take taken = hold(std::move(fd), opened, path, name);
  return taken == Take::kFailed && errno == ESTALE ? Take::kHeld : taken;
}

DownloadSlot::Take DownloadSlot::hold(velna::ScopedFd fd, const struct stat& opened,
                                      const std::string& path, const std::string& name) {
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? Take::kHeld : Take::kFailed;
  }
  // Still the file at that name: its last holder may have removed it
  // between the open and the lock.
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || !SameFile(opened, now)) {
    errno = ESTALE;
    return Take::kFailed;
  }
  path_ = path;
  name_ = name;
  fd_ = std::move(fd);
  return Take::kTaken;
}

void DownloadSlot::release() {
  if (!fd_.valid()) return;
  struct stat held {};
  struct stat there {};
  if (::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &there) == 0 &&
      SameFile(held, there)) {
    (void)::unlink(path_.c_str());
  }
  fd_.reset();
  path_.clear();
  name_.clear();
}
