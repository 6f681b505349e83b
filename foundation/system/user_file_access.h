#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/system/console_user.h"

namespace VORERaruz {

// What a root process writes into a user's folders it writes as that user.
// Whose a file is decides, not where it lies: the console user's folders,
// logs, stores and downloads are theirs wherever their settings (or a
// choice made for them) put them, so root writes there only what that user
// could.
//
// While an object lives, the calling thread reaches files as the user does:
// the user's file-system uid and gid and the user's groups replace root's
// for this thread alone (the process's other threads keep theirs; threads
// started from this one meanwhile inherit them). Everything the thread
// creates then belongs to the user, and the user's own permissions decide
// what it may touch: a link the user put into their folders leads only
// where the user could write anyway. In a process that is not root, and for
// a user that is root, nothing changes. Scopes nest: an inner one changes
// nothing. Nothing is logged here (the log itself writes through a scope).
class ScopedUserFileAccess {
 public:
  struct ConsoleUserTag {};
  // Selects the console-user constructor.
  static constexpr ConsoleUserTag kConsoleUser{};

  // As `user`.
  explicit ScopedUserFileAccess(const ConsoleUserInfo& user);
  // As the console user, wherever the files lie: for what is the user's by
  // its origin (a folder of the folder table's user rows, one their
  // user-dirs.dirs names, the package downloaded for them). A root process
  // that cannot find the console user's account gets an unusable scope.
  explicit ScopedUserFileAccess(ConsoleUserTag);
  // As the console user when `path` lies in that user's home (compared as
  // text: a link on the way does not take it out of the home); otherwise
  // nothing changes. For writers that take any path (a log file, a
  // preferences store): the user's files they are given lie in the home,
  // since a root run takes another user's data, state and configuration
  // folders only below that user's home.
  explicit ScopedUserFileAccess(const std::string& path);
  ~ScopedUserFileAccess();
  ScopedUserFileAccess(const ScopedUserFileAccess&) = delete;
  ScopedUserFileAccess& operator=(const ScopedUserFileAccess&) = delete;

  // The thread acts as the user now.
  bool active() const { return active_; }
  // False when acting as the user was needed but could not be arranged; the
  // caller must not write then.
  bool usable() const { return !failed_; }

 private:
  void become(const ConsoleUserInfo& user);
  void restore();

  bool active_ = false;
  bool failed_ = false;
  gid_t savedFsgid_ = 0;
  std::vector<gid_t> savedGroups_;
};

// What the run reads for itself (its CA bundle, configuration, media) it
// reads as the process, also on a thread that writes as a user: while an
// object lives, a calling thread inside a ScopedUserFileAccess has the
// process's file-system ids again (for root: its file-system capabilities
// too). Elsewhere nothing changes.
class ScopedProcessFileAccess {
 public:
  ScopedProcessFileAccess();
  ~ScopedProcessFileAccess();
  ScopedProcessFileAccess(const ScopedProcessFileAccess&) = delete;
  ScopedProcessFileAccess& operator=(const ScopedProcessFileAccess&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
  uid_t savedFsuid_ = 0;
  gid_t savedFsgid_ = 0;
};

// The user whose files the calling thread makes (its file-system uid).
uid_t FileSystemUid();

// True when `path` is `home` or lies below it, compared as text; never for
// an empty home or the root folder.
bool IsInHome(const std::string& path, const std::string& home);

}  // namespace VORERaruz
