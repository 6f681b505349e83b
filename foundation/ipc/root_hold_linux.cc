#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/files/folder_walk.h"
#include "foundation/ipc/root_hold.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/sandbox_root.h"

namespace VORERaruz {
namespace {

constexpr const char* kComponent = "MachineLock";
constexpr auto kPollStep = std::chrono::milliseconds(10);
// How long a process that got a place waits for a byte at least: a holder
// that is ending has given its place back (the kernel undoes its semaphore
// operations) a moment before its descriptors, and with them its byte, go.
constexpr auto kEndingHolderWait = std::chrono::milliseconds(200);

// Nobody but root can change what `info` describes: root's, and not
// writable by group or others (a sticky folder lets nobody replace another
// user's entries).
bool OnlyRootChanges(const struct stat& info, bool last) {
  if (info.st_uid != 0) return false;
  if (last) return (info.st_mode & 077) == 0;
  return (info.st_mode & 022) == 0 || (info.st_mode & S_ISVTX) != 0;
}

// Opens the folder of the holds, walking from "/" without following a
// link and checking each folder; creates what is missing when `make` (the
// folder itself 0700). Invalid, with errno, on failure (ENOENT: missing).
velna::ScopedFd OpenFolder(bool make) {
  const WalkRules rules{.links = LinkRule::kFollowNone,
                        .makeMissing = make,
                        .folderMode = 0755,
                        .lastMode = 0700,
                        .accept = OnlyRootChanges};
  velna::ScopedFd folder;
  std::vector<std::string> missing;
  if (!WalkToFolder(RootHoldFolder(), rules, folder, missing)) return {};
  if (!missing.empty()) {
    errno = ENOENT;
    return {};
  }
  return folder;
}

// The hold file of `key`; invalid, with errno, when it is missing (ENOENT)
// or is not root's alone.
velna::ScopedFd OpenFile(key_t key, bool make) {
  velna::ScopedFd folder = OpenFolder(make);
  if (!folder) return {};
  char name[16];
  std::snprintf(name, sizeof name, "%08x", static_cast<unsigned>(key));
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (make ? O_CREAT : 0);
  velna::ScopedFd file(openat(folder.get(), name, flags, 0600));
  struct stat info {};
  if (!file || fstat(file.get(), &info) != 0) return {};
  if (!S_ISREG(info.st_mode) || !OnlyRootChanges(info, true)) {
    errno = EPERM;
    return {};
  }
  return file;
}

struct flock Range(short type, off_t start, off_t length) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return range;
}

// Whether a root process holds a place of `key`: 1 yes, 0 no, -1 it cannot
// be told (errno).
int Held(key_t key) {
  velna::ScopedFd file = OpenFile(key, false);
  if (!file) return errno == ENOENT ? 0 : -1;
  struct flock range = Range(F_WRLCK, 0, 0);
  if (fcntl(file.get(), F_OFD_GETLK, &range) != 0) return -1;
  return range.l_type != F_UNLCK ? 1 : 0;
}

// The keys said within this thread's outermost ReportOnce.
struct Reported {
  int depth = 0;
  std::vector<key_t> keys;
};
thread_local Reported reported;

void ReportUnknown(key_t key, int error) {
  if (reported.depth > 0) {
    if (std::find(reported.keys.begin(), reported.keys.end(), key) != reported.keys.end()) {
      return;
    }
    reported.keys.push_back(key);
  }
  UtilLog(50, kComponent,
          "The holds of lock key 0x%08x cannot be checked in %s (%s): the lock counts as held "
          "by another run as root.",
          static_cast<unsigned>(key), RootHoldFolder().c_str(), std::strerror(error));
}

}  // namespace

std::string RootHoldFolder() { return ReRootPath("/run/Velna/Locks"); }

RootHold::ReportOnce::ReportOnce() { ++reported.depth; }

RootHold::ReportOnce::~ReportOnce() {
  if (--reported.depth == 0) reported.keys.clear();
}

bool RootHold::Take(key_t key, int places, std::chrono::milliseconds wait) {
  if (geteuid() != 0 || fd_) return true;
  velna::ScopedFd file = OpenFile(key, true);
  if (!file) {
    const int error = errno;
    UtilLog(50, kComponent, "The hold of lock key 0x%08x cannot be taken in %s: %s",
            static_cast<unsigned>(key), RootHoldFolder().c_str(), std::strerror(error));
    errno = error == EAGAIN ? EPERM : error;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::max(wait, kEndingHolderWait);
  for (;;) {
    for (int place = 0; place < places; ++place) {
      struct flock range = Range(F_WRLCK, place, 1);
      if (fcntl(file.get(), F_OFD_SETLK, &range) == 0) {
        fd_ = std::move(file);
        return true;
      }
      if (errno != EAGAIN && errno != EACCES) {
        const int error = errno;
        UtilLog(50, kComponent, "The hold of lock key 0x%08x cannot be taken: %s",
                static_cast<unsigned>(key), std::strerror(error));
        errno = error;
        return false;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = EAGAIN;
      return false;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

bool RootHold::AnyHeld(key_t key) {
  if (geteuid() != 0) return false;
  const int held = Held(key);
  if (held < 0) ReportUnknown(key, errno);
  return held != 0;
}

bool RootHold::WaitUntilFree(key_t key, std::chrono::steady_clock::time_point deadline) {
  if (geteuid() != 0) return true;
  const ReportOnce once;
  for (;;) {
    const int held = Held(key);
    if (held == 0) return true;
    if (held < 0) ReportUnknown(key, errno);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

}  // namespace VORERaruz
