// Removal of a folder tree with plain system calls only, so that a
// termination signal's handler may use it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/files/folder_walk.h"

namespace VORERaruz {
namespace {

// As deep as a folder's descriptors of one process may reach.
constexpr int kMaxDepth = 4096;
// Passes over one folder: entries removed while a pass reads the folder may
// hide others from it until the next pass.
constexpr int kMaxPasses = 8;

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The first error met below a folder: the one a caller is told of when the
// folder stays.
void Note(int& firstError) {
  if (firstError == 0) firstError = errno;
}

bool RemoveAt(int parentFd, const char* name, dev_t device, int depth, int& firstError);

// Removes what it can inside the folder open at `folderFd` (of volume
// `device`); true when the folder is empty afterwards.
bool RemoveContents(int folderFd, dev_t device, int depth, int& firstError) {
  alignas(struct dirent64) char buffer[1024];
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (lseek(folderFd, 0, SEEK_SET) != 0) {
      Note(firstError);
      return false;
    }
    bool sawEntry = false;
    for (;;) {
      const ssize_t length = getdents64(folderFd, buffer, sizeof buffer);
      if (length < 0 && errno == EINTR) continue;
      if (length < 0) Note(firstError);
      if (length <= 0) break;
      for (ssize_t offset = 0; offset < length;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
        offset += entry->d_reclen;
        if (IsDotOrDotDot(entry->d_name)) continue;
        sawEntry = true;
        if (!RemoveAt(folderFd, entry->d_name, device, depth + 1, firstError)) {
          Note(firstError);
        }
      }
    }
    if (!sawEntry) return true;
  }
  errno = firstError != 0 ? firstError : ENOTEMPTY;
  return false;
}

// Removes the entry `name` of `parentFd` at `depth` below the tree's top;
// a folder below the top only when it lies on volume `device`.
bool RemoveAt(int parentFd, const char* name, dev_t device, int depth, int& firstError) {
  // Files and links (which are never followed) go at once.
  if (unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  if (depth >= kMaxDepth) {
    errno = ELOOP;
    return false;
  }
  const int folder = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return errno == ENOENT;
  struct stat info {};
  bool entered = fstat(folder, &info) == 0;
  if (entered && depth > 0 && info.st_dev != device) {
    errno = EXDEV;
    entered = false;
  }
  if (entered) {
    (void)RemoveContents(folder, info.st_dev, depth, firstError);
  } else {
    Note(firstError);
  }
  close(folder);
  if (unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  if (errno == ENOTEMPTY && firstError != 0) errno = firstError;
  return false;
}

}  // namespace

bool RemoveTreeAt(int folderFd, const char* name) {
  int firstError = 0;
  return RemoveAt(folderFd, name, 0, 0, firstError);
}

bool RemoveTreeContents(int folderFd) {
  struct stat info {};
  if (fstat(folderFd, &info) != 0) return false;
  int firstError = 0;
  return RemoveContents(folderFd, info.st_dev, 0, firstError);
}

}  // namespace VORERaruz
