#pragma once

#include <sys/types.h>

#include "foundation/system/console_user.h"

namespace VORERaruz {

// Marks a stretch of code that works on behalf of the console user (the user
// logged in at the screen), also in the elevated root copy. The object finds
// the console user once, at construction, and code inside the scope takes
// that user's ids and home from it.
//
// Unlike a seteuid-based switch, the process keeps its own effective user id:
// an effective-uid switch would change the identity of every thread of the
// process at once. User folders are computed from the account database
// (getpwuid_r) instead, and files created for the user are chowned to them.
// Objects are independent; any thread may create one.
class SwitchToLoginUser {
 public:
  SwitchToLoginUser();
  ~SwitchToLoginUser() = default;
  SwitchToLoginUser(const SwitchToLoginUser&) = delete;
  SwitchToLoginUser& operator=(const SwitchToLoginUser&) = delete;

  // Whether a console user with an account entry was found.
  bool found() const { return found_; }
  // The console user (valid when found()).
  const ConsoleUserInfo& user() const { return user_; }
  // Whether the console user is someone other than the process's effective
  // user (for example the user behind pkexec when running as root).
  bool isOtherUser() const { return found_ && user_.uid != geteuidAtStart_; }

 private:
  bool found_ = false;
  ConsoleUserInfo user_;
  uid_t geteuidAtStart_ = 0;
};

}  // namespace VORERaruz
