#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace VORERaruz {

// The user logged in at the screen. Every user folder the installer touches
// belongs to this user, also in the elevated (root) copy.
struct ConsoleUserInfo {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;  // re-rooted below the sandbox root when one is set
};

// Finds the console user, first rule that gives a user wins:
//   1. VELNA_CONSOLE_USER (a user name or a numeric uid);
//   2. the user of the active session on seat0 (logind);
//   3. when running as root: PKEXEC_UID, then SUDO_UID;
//   4. the real uid of the process.
// The process never switches its effective uid to find it. False only when no
// account entry exists for the user found.
bool GetConsoleUser(ConsoleUserInfo& out);

// The account entry of `uid` (name, gid, home re-rooted as above).
bool GetUserInfo(uid_t uid, ConsoleUserInfo& out);

// The user who had pkexec start this process: PKEXEC_UID, which pkexec sets
// (and nobody else can pass through it), counted only while the process is
// root. False when the process is not root or the variable is unset or not
// a uid.
bool GetPkexecRequester(uid_t& uid);

// The user who started this run: in a root process that pkexec started, the
// user PKEXEC_UID names; otherwise the process's own (effective) user. Never
// the console user for being at the screen, and never SUDO_UID (a run through
// sudo is root's). The named-pipe channel and the machine-wide locks are
// shared with this user alone.
uid_t RunStarter();

// True when every user of group `gid` is one of `trusted`: its listed
// members and every account whose primary group it is. False when the group
// is unknown or not every account could be read.
bool GroupHoldsOnly(gid_t gid, const std::function<bool(uid_t)>& trusted);

}  // namespace VORERaruz
