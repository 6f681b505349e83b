#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/system/console_user.h"
#include "foundation/system/sandbox_root.h"

namespace VORERaruz {
namespace {

bool ParseUid(const char* text, uid_t& uid) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFEul) return false;
  uid = static_cast<uid_t>(value);
  return true;
}

bool LookUpByName(const std::string& name, ConsoleUserInfo& out) {
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      !result) {
    return false;
  }
  return GetUserInfo(entry.pw_uid, out);
}

bool ActiveSeatUser(uid_t& uid) {
  char* session = nullptr;
  if (sd_seat_get_active("seat0", &session, &uid) < 0) return false;
  free(session);
  return true;
}

}  // namespace

bool GetUserInfo(uid_t uid, ConsoleUserInfo& out) {
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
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

}  // namespace VORERaruz
