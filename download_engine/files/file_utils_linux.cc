/*
 * Gives the download engine its Linux file operations: creating, sizing, renaming and deleting
 * entries, measuring the space left on a volume, and converting numbers to and from text.
 * Creating, sizing and deleting a single file pass through one ownership check, so another user's
 * entry or a file with a second name stays as it is. The space queries build on each other: the
 * quota lookup feeds the free space figure, which feeds the yes or no answer for a given size. No
 * state is kept between calls, and the codes handed back are errno values in some functions and
 * the engine's own in others.
 */
#include <fcntl.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "download_engine/engine_log.h"
#include "download_engine/errors/file_error_codes.h"
#include "download_engine/files/file_utils.h"
#include "foundation/base/scoped_fd.h"
#include "foundation/files/folder_walk.h"
#include "foundation/files/user_files.h"
#include "foundation/system/console_user.h"
#include "foundation/system/user_file_access.h"

namespace {

// The nearest existing folder of `path`, for volume queries on a file that
// does not exist yet.
std::string ExistingAncestor(const std::string& path) {
  // Cuts one component at a time until lstat succeeds: with only "/data" present, "/data/a/f"
  // becomes "/data/a" and then "/data". A relative path with no slash left ends at ".", an
  // absolute one at "/".
  std::string current = path.empty() ? std::string(".") : path;
  struct stat info;
  while (lstat(current.c_str(), &info) != 0) {
    const size_t slash = current.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    current.resize(slash);
  }
  return current;
}

// Whether `info` is the file-system user's own entry (a file only with no
// other name).
bool IsOwnEntry(const struct stat& info) {
  // Ownership is judged by the file-system uid, the identity Linux uses for file access checks.
  return VORERaruz::IsOwnEntry(info, VORERaruz::FileSystemUid());
}

}  // namespace

// Removes the entry at the path itself, never the target of a link. A missing entry counts as
// success. On failure errno holds the reason, and createLocalFile and deleteFile pass it on, so
// nothing that may change errno belongs between a failure here and their reading of it.
bool removeOwnEntry(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!IsOwnEntry(info)) {
    dle::LogWarn("%s is not the writer's own: it is left as it is", path.c_str());
    // Set after the log call, which could otherwise overwrite it.
    errno = EPERM;
    return false;
  }
  // ENOENT here means that the entry went away between the lstat and the unlink, which is the
  // wanted result too.
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Leaves an empty regular file with mode 0644, less the umask, at the path. Its folder must exist:
// with a missing one the removal step succeeds, as there is nothing to remove, and the open then
// fails with ENOENT.
bool createLocalFile(const std::string& path, int64_t& errorCode) {
  // Replace by unlink and exclusive create: a link of the writer's at the
  // path is removed, never followed; another user's entry stays, and the
  // create fails.
  if (!removeOwnEntry(path)) {
    errorCode = errno;
    dle::LogError("Error creating local file. Error code: %d - message: %s", errno,
                  strerror(errno));
    return false;
  }
  // O_EXCL makes the open fail with EEXIST if anything appears at the name after the removal, so
  // an entry put there in between is not opened.
  velna::ScopedFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    errorCode = errno;
    dle::LogError("Error creating local file. Error code: %d - message: %s", errno,
                  strerror(errno));
    return false;
  }
  return true;
}

// Grows or cuts an existing file; it never creates one. On failure the entry is removed if it is
// the writer's own, so a caller must not expect the old content to survive a failed call.
bool setFileLength(const std::string& path, int64_t& code, uint64_t length) {
  // Never blocks (a FIFO put at the name) and never sizes anything but a
  // regular file of the writer's own.
  velna::ScopedFd fd(
      open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // The checks use fstat on the open descriptor, so they concern the very file that ftruncate
  // changes, even if the name is moved meanwhile. A failed open skips all three branches and keeps
  // its own errno.
  struct stat info;
  if (fd && (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
    errno = EINVAL;
  } else if (fd && !IsOwnEntry(info)) {
    errno = EPERM;
  } else if (fd && ftruncate(fd.get(), static_cast<off_t>(length)) == 0) {
    return true;
  }
  // Saved first, because closing, the space lookup and logging can all change errno.
  const int error = errno;
  fd.reset();
  // The path and the length go along because an errno with no meaning of its own here can still be
  // reported as a full disk when the length does not fit the volume.
  code = fileErrorCodeForErrno(error, path, length);
  dle::LogError("Failed to set the length of %s to %llu: %s", path.c_str(),
                static_cast<unsigned long long>(length), strerror(error));
  (void)removeOwnEntry(path);
  return false;
}

bool deleteFile(const std::string& path, int64_t& errorCode) {
  if (path.empty()) {
    dle::LogError("deleteFile : invalid filePath to delete");
    // An engine code, not an errno value; the other failures of this function return errno.
    errorCode = -80;
    return false;
  }
  dle::LogTrace("deleteFile : going to delete filePath - %s", path.c_str());
  if (removeOwnEntry(path)) return true;
  errorCode = errno;
  dle::LogError("deleteFile : failed to delete %s: %s", path.c_str(), strerror(errno));
  return false;
}

// Returns 1 with the remaining bytes when a limit applies and 0 when there is none. The soft limit
// wins if it is set: soft 50 MiB, hard 100 MiB and 10 MiB in use leave 40 MiB.
int quotaAvailableFromRecord(const QuotaRecord& record, uint64_t& available) {
  available = 0;
  const uint64_t limit =
      record.softLimitBytes != 0 ? record.softLimitBytes : record.hardLimitBytes;
  if (limit == 0) {
    dle::LogTrace(
        "Note there is Quota on system and not configured or zero quotaLimit specified for "
        "this user. Treating as quota not enabled.");
    return 0;
  }
  // Use at or above the limit leaves 0; without the test the unsigned subtraction would wrap to a
  // huge number.
  if (limit > record.currentBytes) available = limit - record.currentBytes;
  dle::LogTrace("outAvailableQuotaSize (%llu) ?", static_cast<unsigned long long>(available));
  return 1;
}

// Returns 1 if a quota applies, 0 if none does and -1 if the query failed; the amount means
// something only with 1. Where the system headers lack SYS_quotactl_fd, it reports no quota.
int util_GetQuotaSize(const std::string& path, uint64_t& available) {
  available = 0;
  if (geteuid() == 0 || getuid() == 0) return 0;
#ifdef SYS_quotactl_fd
  // The call finds the file system through a descriptor, so any existing entry on the volume will
  // do. O_NONBLOCK keeps the open from waiting should that entry be a FIFO.
  velna::ScopedFd fd(open(ExistingAncestor(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    dle::LogError("Error util_GetQuotaSize could not open the volume of %s. Errorno (%d)",
                  path.c_str(), errno);
    return -1;
  }
  struct dqblk quota {};
  const long result =
      syscall(SYS_quotactl_fd, fd.get(), static_cast<unsigned>(QCMD(Q_GETQUOTA, USRQUOTA)),
              static_cast<unsigned>(geteuid()), &quota);
  if (result != 0) {
    // Quotas that the file system does not support, or that are switched off,
    // mean no quota.
    if (errno == ENOSYS || errno == EOPNOTSUPP || errno == ESRCH || errno == ENOTTY ||
        errno == EINVAL || errno == ENOENT) {
      return 0;
    }
    dle::LogError(
        "Error util_GetQuotaSize got error (%ld) while querying quota information. Errorno "
        "(%d). error msg -- %s",
        result, errno, strerror(errno));
    return -1;
  }
  QuotaRecord record;
  // Block limits come in quota blocks of 1 KiB; the current use in bytes.
  record.softLimitBytes = static_cast<uint64_t>(quota.dqb_bsoftlimit) * 1024;
  record.hardLimitBytes = static_cast<uint64_t>(quota.dqb_bhardlimit) * 1024;
  record.currentBytes = quota.dqb_curspace;
  dle::LogTrace("dqb_bsoftlimit (%llu) ?",
                static_cast<unsigned long long>(record.softLimitBytes));
  dle::LogTrace("dqb_bhardlimit (%llu) ?",
                static_cast<unsigned long long>(record.hardLimitBytes));
  dle::LogTrace("dqb_curbytes (%llu) ?", static_cast<unsigned long long>(record.currentBytes));
  return quotaAvailableFromRecord(record, available);
#else
  (void)path;
  return 0;
#endif
}

// Reports the smaller of the quota's rest and the volume's free space. The flag is set only if the
// quota is the tighter one: 40 MiB of quota on a volume with 100 MiB free gives 40 MiB and true,
// while equal figures give false.
bool availableDiskSpace(const std::string& path, uint64_t& bytes, bool& quotaFlag) {
  quotaFlag = false;
  bytes = 0;
  uint64_t quotaAvailable = 0;
  const int quota = util_GetQuotaSize(path, quotaAvailable);
  if (quota == 1) {
    dle::LogTrace("availableQuotaSize ... %llu",
                  static_cast<unsigned long long>(quotaAvailable));
  } else if (quota == -1) {
    // A failed quota query ends the call, since the free space alone could promise more than the
    // user may write.
    dle::LogError("Error util_GetQuotaSize got error.");
    return false;
  }
  struct statvfs volume;
  if (statvfs(ExistingAncestor(path).c_str(), &volume) != 0) {
    dle::LogError("Could not read the free space of the volume of %s: %s", path.c_str(),
                  strerror(errno));
    return false;
  }
  // Space an unprivileged writer may use.
  const uint64_t freeBytes =
      static_cast<uint64_t>(volume.f_bavail) * static_cast<uint64_t>(volume.f_frsize);
  dle::LogTrace("freeDiskSpace ... %llu", static_cast<unsigned long long>(freeBytes));
  bytes = quota == 1 ? std::min(quotaAvailable, freeBytes) : freeBytes;
  quotaFlag = quota == 1 && quotaAvailable < freeBytes;
  return true;
}

// The comparison is strict, so a size that would use up the last byte is refused. Unknown space
// counts as not enough.
bool hasEnoughDiskSpace(const std::string& path, uint64_t bytes, bool& quotaFlag) {
  uint64_t available = 0;
  const bool known = availableDiskSpace(path, available, quotaFlag);
  quotaFlag = false;
  return known && bytes < available;
}

// Uses lstat, so a link counts as existing even if its target is missing.
bool fileExistsAtPath(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) == 0) return true;
  dle::LogTrace("File does not exist at %s", path.c_str());
  return false;
}

bool ownRegularFileAtPath(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && IsOwnEntry(info);
}

// Uses stat, unlike the checks above, so a link to a folder counts as a folder.
bool directoryExistsAtPath(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  dle::LogTrace("Unable to detect directory existence for %s", path.c_str());
  return false;
}

bool createDirectoryAtPath(const std::string& path, int64_t& errorCode) {
  if (path.empty()) {
    errorCode = ENOENT;
    return false;
  }
  std::string current;
  size_t position = 0;
  while (position != std::string::npos) {
    // Searching from position + 1 skips a leading slash: "/a/b" yields "/a" and then "/a/b". The
    // last round finds no slash and takes the whole path.
    position = path.find('/', position + 1);
    current = path.substr(0, position);
    if (current.empty() || current == "/") continue;
    // EEXIST is accepted for any kind of entry, hence the stat after the loop, which refuses a
    // path that ends at something other than a folder.
    if (mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) {
      errorCode = errno;
      return false;
    }
  }
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    errorCode = ENOTDIR;
    return false;
  }
  return true;
}

bool removeItemAtPath(const std::string& path, int64_t& errorCode) {
  if (VORERaruz::RemoveTreeAt(AT_FDCWD, path.c_str())) return true;
  const int error = errno;
  errorCode = error;
  dle::LogError("Failed to remove %s. Error is %d and error domain is %s: %s", path.c_str(),
                error, std::generic_category().name(),
                VORERaruz::RemovalErrorText(error).c_str());
  return false;
}

bool renameFile(const std::string& to, const std::string& from, int64_t& errorCode) {
  if (to.empty() || from.empty()) {
    dle::LogError("invalid params for renameFile");
    return false;
  }
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  errorCode = errno;
  dle::LogError("Failed to rename the file from %s to %s. Error is %d and error domain is %s",
                from.c_str(), to.c_str(), errno, "POSIX");
  return false;
}

// Replaces the file in one step: a reader sees either the old content or the new, and a failure
// before the rename leaves the old file alone.
bool writeDataToFile(const std::string& path, const std::string& bytes) {
  if (path.empty()) return false;
  // The temporary file lies beside the target because rename cannot cross file systems. mkostemp
  // writes the chosen name back into this string, so the later unlink calls hit the right file.
  std::string temporary = path + ".XXXXXX";
  velna::ScopedFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return false;
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t result = write(fd.get(), bytes.data() + written, bytes.size() - written);
    // A signal before any byte was written is no failure. A short write is none either: the loop
    // goes on from the new offset.
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) {
      unlink(temporary.c_str());
      return false;
    }
    written += static_cast<size_t>(result);
  }
  // mkostemp creates the file with mode 0600, so the mode is widened here. The fsync comes before
  // the rename so that the name does not point at data that has not reached the disk.
  if (fchmod(fd.get(), 0644) != 0 || fsync(fd.get()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  fd.reset();
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Falls back on HOME if the console user has no known home. The result is true in both cases, so a
// caller must test for an empty path.
bool getConsoleUserHome(std::string& path) {
  VORERaruz::ConsoleUserInfo user;
  if (VORERaruz::GetConsoleUser(user) && !user.home.empty()) {
    path = user.home;
    return true;
  }
  const char* home = getenv("HOME");
  path = home ? home : "";
  return true;
}

// Reads leading digits and ignores what follows: "42abc" gives 42, where parseDecimal would give
// 0.
void stringToNumber(const std::string& text, uint64_t& out) {
  out = static_cast<uint64_t>(atoi(text.c_str()));
}

// Accepts digits only and reads exactly `count` characters, so the text needs no closing NUL.
// "123" with count 2 gives 12, and "12a" with count 3 gives 0, which a caller cannot tell from a
// real zero.
void parseDecimal(const char* characters, size_t count, uint64_t& out) {
  uint64_t value = 0;
  if (characters == nullptr || count == 0) {
    out = 0;
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    if (characters[i] < '0' || characters[i] > '9') {
      out = 0;
      return;
    }
    value = value * 10 + static_cast<uint64_t>(characters[i] - '0');
  }
  out = value;
}

void numberToString(uint64_t value, std::string& out) { out = std::to_string(value); }
