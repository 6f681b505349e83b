/*
 * Turns a uid or user name into an account entry and answers who the run belongs to and whether a
 * group holds only accepted users. The look-ups of the console user end in GetUserInfo, the one
 * place that fills ConsoleUserInfo, so the home is re-rooted the same way whichever rule found the
 * user. RunStarter reads PKEXEC_UID through the same check as GetPkexecRequester. GroupHoldsOnly
 * works apart from these: it reads the group first, then walks the whole account database under a
 * mutex.
 */
#include <grp.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/system/console_user.h"
#include "foundation/system/sandbox_root.h"

namespace VORERaruz {
namespace {

// The account database is walked by one thread at a time: its enumeration
// keeps one position for the whole process.
std::mutex g_accountsMutex;

// Takes the text only when strtoul consumed all of it: "1000" gives 1000, while "1000x" and "abc"
// leave `end` on a letter and fail. 4294967295 is refused because it equals (uid_t)-1, which
// system calls use for "no uid". `uid` is untouched on failure.
bool ParseUid(const char* text, uid_t& uid) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFEul) return false;
  uid = static_cast<uid_t>(value);
  return true;
}

// Uses the name only to get the uid and leaves the rest to GetUserInfo.
bool LookUpByName(const std::string& name, ConsoleUserInfo& out) {
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) {
    return false;
  }
  return GetUserInfo(entry.pw_uid, out);
}

bool ActiveSeatUser(uid_t& uid) {
  char* session = nullptr;
  if (sd_seat_get_active("seat0", &session, &uid) < 0) return false;
  // sd-login allocates the session name and the caller owns it; only the uid is wanted.
  free(session);
  return true;
}

}  // namespace

bool GetUserInfo(uid_t uid, ConsoleUserInfo& out) {
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  // A return of 0 with a null result means there is no such account, so both are tested. `out` is
  // written only after this and stays unchanged on failure.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) {
    return false;
  }
  out.uid = entry.pw_uid;
  out.gid = entry.pw_gid;
  out.name = entry.pw_name;
  out.home = ReRootPath(entry.pw_dir ? entry.pw_dir : "/");
  return true;
}
bool GetPkexecRequester(uid_t& uid) {
  return geteuid() == 0 && ParseUid(std::getenv("PKEXEC_UID"), uid);
}

uid_t RunStarter() {
  uid_t requester = 0;
  return GetPkexecRequester(requester) ? requester : geteuid();
}

// The first rule that yields a uid decides alone: when that uid has no account entry the answer is
// false, and later rules are not tried. An override made only of digits is taken as a uid, never
// as a name.
bool GetConsoleUser(ConsoleUserInfo& out) {
  if (const char* forced = std::getenv("VELNA_CONSOLE_USER"); forced && *forced) {
    uid_t uid = 0;
    if (ParseUid(forced, uid)) return GetUserInfo(uid, out);
    return LookUpByName(forced, out);
  }
  uid_t uid = 0;
  if (ActiveSeatUser(uid)) return GetUserInfo(uid, out);
  if (geteuid() == 0 &&
      (ParseUid(std::getenv("PKEXEC_UID"), uid) || ParseUid(std::getenv("SUDO_UID"), uid))) {
    return GetUserInfo(uid, out);
  }
  return GetUserInfo(getuid(), out);
}

// Needs two passes, because a group entry lists only supplementary members; accounts that have
// `gid` as their primary group show up only in the account database.
bool GroupHoldsOnly(gid_t gid, const std::function<bool(uid_t)>& trusted) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  // Doubles the buffer from 16 KiB while the entry does not fit; the last try is made at 4 MiB. If
  // that fails too, `found` is null and the answer is false.
  while (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 22)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return false;
  std::vector<std::string> members;
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
    members.emplace_back(*member);
  }
  std::vector<char> userBuffer(16384);
  for (const std::string& name : members) {
    struct passwd user {};
    struct passwd* known = nullptr;
    if (getpwnam_r(name.c_str(), &user, userBuffer.data(), userBuffer.size(), &known) != 0 ||
        known == nullptr || !trusted(user.pw_uid)) {
      return false;
    }
  }
  // `trusted` is called below with this lock held, so it must not call GroupHoldsOnly itself: the
  // mutex is not recursive.
  std::lock_guard<std::mutex> lock(g_accountsMutex);
  setpwent();
  bool onlyTrusted = true;
  struct passwd user {};
  struct passwd* next = nullptr;
  int result = 0;
  // The end of the database comes as ENOENT. Any other error, such as ERANGE for an entry larger
  // than the buffer, also ends the loop but makes the result false.
  while (onlyTrusted &&
         (result = getpwent_r(&user, userBuffer.data(), userBuffer.size(), &next)) == 0 &&
         next != nullptr) {
    if (user.pw_gid == gid && !trusted(user.pw_uid)) onlyTrusted = false;
  }
  endpwent();
  // A walk that broke off early has not seen every account.
  return onlyTrusted && (result == 0 || result == ENOENT);
}

}  // namespace VORERaruz
