/*
 * Makes, hands over and clears away a run's private folders, using flock to tell whether a folder
 * is still in use. The functions that make a folder first sweep its parent for abandoned ones,
 * then create and mark the new one, leaving its descriptor in `inUse`; closing the last descriptor
 * that carries the lock ends the use. MarkRunFolder's shared lock conflicts with the exclusive one
 * that RemoveIfAbandoned tries, so the sweep passes over folders in use. AdoptRunFolder moves the
 * use into a started program.
 */
#include "foundation/files/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/folder_walk.h"
#include "foundation/logging/util_log.h"

namespace VORERaruz {
namespace {

constexpr const char* kComponent = "RunFolder";

bool IsPrivateFolderOf(const struct stat& info, uid_t owner) {
  return S_ISDIR(info.st_mode) && info.st_uid == owner && (info.st_mode & 077) == 0;
}

// A link with the marker's name does not count, since the entry itself must be a regular file.
bool HasMarker(int folderFd) {
  struct stat info {};
  return fstatat(folderFd, kRunFolderMarker, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode);
}

// Removes `name` of `parentFd` when it is an abandoned run folder of
// `owner`.
bool RemoveIfAbandoned(int parentFd, const std::string& name, uid_t owner) {
  // The checks, the lock and the emptying all go through this one descriptor, so they concern the
  // same folder even if the name changes meanwhile.
  velna::ScopedFd folder(
      openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!folder || fstat(folder.get(), &info) != 0 || !IsPrivateFolderOf(info, owner) ||
      !HasMarker(folder.get())) {
    return false;
  }
  // Held by a live process: in use.
  if (flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat now {};
  // Still the folder that was checked at that name (only its owner can
  // change the entry: the parent is sticky or private).
  if (fstatat(parentFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_ino != info.st_ino || now.st_dev != info.st_dev) {
    return false;
  }
  (void)RemoveTreeContents(folder.get());
  // Fails while anything is left inside, so a folder emptied only in part is not counted as
  // removed.
  return unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
}

// Marks the folder just made at `path` in use through `inUse`; removes it
// again (false, errno kept) when it cannot be marked.
bool MarkNewFolder(const std::string& path, bool inheritable, velna::ScopedFd& inUse) {
  velna::ScopedFd folder(
      open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | (inheritable ? 0 : O_CLOEXEC)));
  if (!folder || !MarkRunFolder(folder.get())) {
    // The clean-up calls below may overwrite errno, so the cause is saved first.
    const int error = errno;
    if (folder) (void)RemoveTreeContents(folder.get());
    (void)rmdir(path.c_str());
    errno = error;
    return false;
  }
  inUse = std::move(folder);
  return true;
}

}  // namespace

bool MarkRunFolder(int folderFd) {
  // The lock comes before the marker: a marked folder without a lock would look abandoned to a
  // sweep. It is shared, so that several processes can use the folder, and it does not wait for a
  // cleaner that holds the exclusive lock.
  if (flock(folderFd, LOCK_SH | LOCK_NB) != 0) return false;
  if (HasMarker(folderFd)) return true;
  const int marker = openat(folderFd, kRunFolderMarker,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Another process may have made the marker since the check above; that is fine as long as it is
  // a regular file.
  if (marker < 0) return errno == EEXIST && HasMarker(folderFd);
  close(marker);
  return true;
}

int AdoptRunFolder(const std::string& path) {
  // Opening the folder anew gives a lock independent of the inherited descriptor, which shares its
  // lock with the maker's.
  velna::ScopedFd own(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!own || fstat(own.get(), &info) != 0 || !MarkRunFolder(own.get())) return -1;
  // The maker's descriptor came along with the start: this process's own
  // lock replaces it.
  std::vector<int> inherited;
  if (DIR* descriptors = opendir("/proc/self/fd")) {
    const int listFd = dirfd(descriptors);
    while (const struct dirent* entry = readdir(descriptors)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      // Skips "." and "..", which are not numbers, as well as the new descriptor and the one that
      // reads this listing.
      if (end == entry->d_name || *end != '\0' || fd == own.get() || fd == listFd) continue;
      struct stat other {};
      // Matches by inode and device, so any other descriptor this process has on the folder is
      // closed too, not just the inherited one.
      if (fstat(static_cast<int>(fd), &other) == 0 && S_ISDIR(other.st_mode) &&
          other.st_ino == info.st_ino && other.st_dev == info.st_dev) {
        inherited.push_back(static_cast<int>(fd));
      }
    }
    closedir(descriptors);
  }
  // Closed only after the listing is finished, so that the folder being read does not change
  // underway.
  for (int fd : inherited) close(fd);
  return own.release();
}

int RemoveAbandonedRunFolders(const std::string& parent,
                              const std::function<bool(const std::string& name)>& isOfKind,
                              uid_t owner) {
  velna::ScopedFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd) return 0;
  int removed = 0;
  for (const std::string& name : EntriesOf(parentFd.get())) {
    // The name is tested first, so that folders of other kinds are neither opened nor locked.
    if (!isOfKind(name) || !RemoveIfAbandoned(parentFd.get(), name, owner)) continue;
    ++removed;
    UtilLog(30, kComponent, "Removed %s/%s, left by a run that has ended", parent.c_str(),
            name.c_str());
  }
  return removed;
}

bool IsTemporaryName(const std::string& name, const std::string& prefix) {
  constexpr size_t kSuffix = 6;
  // The length check also fixes the range of the loop below: with "Kind-" a name needs 5 + 6 = 11
  // characters.
  if (name.size() != prefix.size() + kSuffix || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    // The cast matters because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

std::string MakeRunFolder(const std::string& parent, const std::string& prefix,
                          const std::function<bool(const std::string& name)>& isOfKind,
                          velna::ScopedFd& inUse, bool inheritable) {
  (void)RemoveAbandonedRunFolders(parent, isOfKind, geteuid());
  std::string path = parent + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the X's within `path` itself, so from here on it holds the real name.
  if (mkdtemp(path.data()) == nullptr || !MarkNewFolder(path, inheritable, inUse)) return "";
  return path;
}

std::string MakeRunFolder(const std::string& parent, const std::string& prefix,
                          velna::ScopedFd& inUse, bool inheritable) {
  return MakeRunFolder(
      parent, prefix, [&](const std::string& name) { return IsTemporaryName(name, prefix); },
      inUse, inheritable);
}

bool MakeNamedRunFolder(const std::string& parent, const std::string& name,
                        const std::function<bool(const std::string& name)>& isOfKind,
                        velna::ScopedFd& inUse) {
  (void)RemoveAbandonedRunFolders(parent, isOfKind, geteuid());
  const std::string path = parent + "/" + name;
  // A taken name stops at mkdir, so the clean-up in MarkNewFolder cannot touch a folder that was
  // already there.
  return mkdir(path.c_str(), 0700) == 0 && MarkNewFolder(path, false, inUse);
}

}  // namespace VORERaruz
