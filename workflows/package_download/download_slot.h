#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "foundation/base/scoped_fd.h"

// A run's hold on one working name of the customised-package download in
// its folder. The engine's files of the name ("<name>.rqmdownload", its
// resume record, the finished "<name>") belong to the run that holds it:
// an exclusive lock (flock) on "<folder>/<name>.lock", through a descriptor
// the run keeps open for as long as it works on the name. The kernel lets
// the lock go when the process ends, however it ends; a run that lets it go
// itself removes the lock file first. A lock file whose run was killed
// stays until a later run takes it (takeLeft) and lets it go.
//
// Threads: one slot is used by one thread at a time (the download thread).
class DownloadSlot {
 public:
  enum class Take { kTaken, kHeld, kFailed };

  DownloadSlot() = default;
  ~DownloadSlot() { release(); }
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;

  // Takes the lock of `name` in `folder` without waiting: kHeld when a live
  // run holds it, kFailed (errno set) when the lock file cannot be made or
  // opened. Anything but a regular file at the lock's name (a link, a FIFO)
  // is replaced, never followed or waited on. A slot that holds a name lets
  // it go first.
  Take take(const std::string& folder, const std::string& name);

  // Takes the lock of `name` only where a run left it: its lock file is
  // there, an empty regular file of `owner`, and no live run holds it.
  // Nothing is made, replaced or followed; kHeld for anything else.
  Take takeLeft(const std::string& folder, const std::string& name, uid_t owner);

  bool held() const { return fd_.valid(); }
  const std::string& name() const { return name_; }

  // Removes the lock file and lets the lock go; nothing when not held.
  void release();

  // The lock file's name for `name`.
  static std::string LockFileName(const std::string& name) { return name + ".lock"; }

 private:
  // Locks the lock file `path`, open at `fd` (`opened`), without waiting;
  // kFailed with ESTALE when that file is no longer at its name.
  Take hold(velna::ScopedFd fd, const struct stat& opened, const std::string& path,
            const std::string& name);

  std::string path_;
  std::string name_;
  velna::ScopedFd fd_;
};
