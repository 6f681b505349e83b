#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/system/console_user.h"

namespace VORERaruz {

// What a root process writes into a user's folders it writes as that user.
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
  // As `user`.
  explicit ScopedUserFileAccess(const ConsoleUserInfo& user);
  // As the console user when `path` lies in that user's home (compared as
  // text: a link on the way does not take it out of the home); otherwise
  // nothing changes. Every write of a root process below a user's home goes
  // through this scope.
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

// True when `path` is `home` or lies below it, compared as text; never for
// an empty home or the root folder.
bool IsInHome(const std::string& path, const std::string& home);

}  // namespace VORERaruz
