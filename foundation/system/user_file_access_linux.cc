#include <grp.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "foundation/system/user_file_access.h"

namespace VORERaruz {
namespace {

// setfsuid and setfsgid with an id that is never valid only report the
// current one.
constexpr uid_t kQueryUid = static_cast<uid_t>(-1);
constexpr gid_t kQueryGid = static_cast<gid_t>(-1);

// The thread's own supplementary groups. The raw call changes only the
// calling thread (the C library's setgroups would change every thread).
bool SetThreadGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

bool ThreadGroups(std::vector<gid_t>& out) {
  int count = getgroups(0, nullptr);
  if (count < 0) return false;
  out.resize(static_cast<size_t>(count));
  count = getgroups(count, out.data());
  if (count < 0) return false;
  out.resize(static_cast<size_t>(count));
  return true;
}

std::vector<gid_t> GroupsOf(const ConsoleUserInfo& user) {
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 4; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    groups.resize(static_cast<size_t>(count) + 32);
  }
  return {user.gid};
}

}  // namespace

bool IsInHome(const std::string& path, const std::string& home) {
  std::string base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty() || base == "/") return false;
  return path == base || path.compare(0, base.size() + 1, base + "/") == 0;
}

ScopedUserFileAccess::ScopedUserFileAccess(const ConsoleUserInfo& user) { become(user); }

ScopedUserFileAccess::ScopedUserFileAccess(ConsoleUserTag) {
  if (geteuid() != 0) return;
  ConsoleUserInfo user;
  if (!GetConsoleUser(user)) {
    // Nobody to write for: nothing is written, rather than written as root.
    failed_ = true;
    return;
  }
  become(user);
}

ScopedUserFileAccess::ScopedUserFileAccess(const std::string& path) {
  if (geteuid() != 0) return;
  ConsoleUserInfo user;
  if (!GetConsoleUser(user) || user.uid == 0 || !IsInHome(path, user.home)) return;
  become(user);
}

ScopedUserFileAccess::~ScopedUserFileAccess() { restore(); }

void ScopedUserFileAccess::become(const ConsoleUserInfo& user) {
  // Only root acts for others, and only once: inside a scope the thread
  // already is somebody else.
  if (geteuid() != 0 || user.uid == 0 || setfsuid(kQueryUid) != 0) return;
  failed_ = true;
  if (!ThreadGroups(savedGroups_)) return;
  if (!SetThreadGroups(GroupsOf(user))) return;
  savedFsgid_ = static_cast<gid_t>(setfsgid(user.gid));
  setfsuid(user.uid);
  active_ = true;
  if (static_cast<gid_t>(setfsgid(kQueryGid)) != user.gid ||
      static_cast<uid_t>(setfsuid(kQueryUid)) != user.uid) {
    restore();
    return;
  }
  failed_ = false;
}

void ScopedUserFileAccess::restore() {
  if (!active_) return;
  // Root's file-system capabilities come back with the uid.
  setfsuid(0);
  setfsgid(savedFsgid_);
  (void)SetThreadGroups(savedGroups_);
  active_ = false;
}

uid_t FileSystemUid() { return static_cast<uid_t>(setfsuid(kQueryUid)); }

ScopedProcessFileAccess::ScopedProcessFileAccess() {
  const uid_t fsuid = FileSystemUid();
  const gid_t fsgid = static_cast<gid_t>(setfsgid(kQueryGid));
  if (fsuid == geteuid() && fsgid == getegid()) return;
  savedFsuid_ = fsuid;
  savedFsgid_ = fsgid;
  // Root's file-system capabilities come back with its uid.
  setfsuid(geteuid());
  setfsgid(getegid());
  active_ = true;
}

ScopedProcessFileAccess::~ScopedProcessFileAccess() {
  if (!active_) return;
  setfsgid(savedFsgid_);
  setfsuid(savedFsuid_);
}

}  // namespace VORERaruz
