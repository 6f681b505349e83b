#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "foundation/base/scoped_fd.h"

// A run's hold on one working name of the customised-package download in
// its folder. The engine's files of the name ("<name>.rqmdownload", its
// resume record, the finished "<name>") belong to the run that holds it:
// a write lock (an open file description lock, fcntl F_OFD_SETLK) on
// "<folder>/<name>.lock", through a descriptor the run keeps open for as
// long as it works on the name. The lock file is the writer's own and only
// they can open it (0600): in a folder other users can write (a shared
// sticky one such as /tmp), no other user can hold it, nor its name. The
// kernel lets the lock go when the process ends, however it ends; a run
// that lets it go itself removes the lock file first. A lock file whose run
// was killed stays until a later run takes it (take, takeLeft) and lets it
// go.
//
// `owner` is the writer: the user whose files the run makes (its
// file-system uid). What is at a lock's name counts as a lock only when it
// is a regular file of the writer's with no other name, or of root's (a
// run of root's that a writer who is not root cannot look into). Anything
// another user put there (a hard link to someone's file too) is passed
// over and left as it is.
//
// The folder is given as a descriptor (O_PATH will do) that the caller
// reached once: every name is looked up relative to it, so nothing renamed
// or linked above the folder afterwards leads the slot elsewhere. The slot
// keeps a descriptor of its own of that folder while it holds a name.
//
// Threads: one slot is used by one thread at a time (the download thread).
class DownloadSlot {
 public:
  // kTaken: this slot holds the name.
  // kHeld: a live run holds it (a lock of the writer's that is held, or
  //   root's lock file when the writer is not root).
  // kPassed: what is at the lock's name is no lock of the writer's runs:
  //   another user's entry (a file, a link, a FIFO, a folder), a file of
  //   the writer's with more than one name, or a lock file of the writer's
  //   that others can open and that is held (by whom, the run cannot
  //   tell: another user, or a live run of the writer's). The slot does not
  //   hold the name, so nothing of it may be removed.
  // kFailed: the lock file cannot be made or opened (errno set).
  enum class Take { kTaken, kHeld, kPassed, kFailed };

  DownloadSlot() = default;
  ~DownloadSlot() { release(); }
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;

  // Takes the lock of `name` in `folder` for the writer `owner`, without
  // waiting. A lock file is made where there is none. The writer's own link,
  // FIFO or device at the lock's name is replaced, and so is a lock file of
  // theirs that others can open (as runs left them before lock files were
  // private) once this run holds it; nothing is followed or waited on, and
  // nothing of anyone else's is removed. A slot that holds a name lets it go
  // first.
  Take take(int folder, const std::string& name, uid_t owner);

  // Takes the lock of `name` only where a run left it: its lock file is
  // there, an empty regular file of `owner`, and no live run holds it.
  // Nothing is made, replaced or followed; kHeld for anything else.
  Take takeLeft(int folder, const std::string& name, uid_t owner);

  bool held() const { return fd_.valid(); }
  const std::string& name() const { return name_; }

  // Removes the lock file and lets the lock go; nothing when not held.
  void release();

  // The lock file's name for `name`.
  static std::string LockFileName(const std::string& name) { return name + ".lock"; }

 private:
  // Locks the lock file `lock` of `folder`, open at `fd` (`opened`),
  // without waiting; kFailed with ESTALE when that file is no longer at its
  // name.
  Take hold(int folder, velna::ScopedFd fd, const struct stat& opened, const std::string& lock,
            const std::string& name);

  velna::ScopedFd folder_;
  std::string lock_;
  std::string name_;
  velna::ScopedFd fd_;
};
