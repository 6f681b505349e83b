// Removal of a folder tree with plain system calls only, so that a
// termination signal's handler may use it.
#include "foundation/files/internal/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace VORERaruz::files_internal {
namespace {

constexpr int kMaxDepth = 32;
// Passes over one folder: entries removed while a pass reads the folder may
// hide others from it until the next pass.
constexpr int kMaxPasses = 8;

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool RemoveAt(int parentFd, const char* name, int depth);

bool RemoveContents(int folderFd, int depth) {
  alignas(struct dirent64) char buffer[1024];
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (lseek(folderFd, 0, SEEK_SET) != 0) return false;
    bool sawEntry = false;
    for (;;) {
      const ssize_t length = getdents64(folderFd, buffer, sizeof buffer);
      if (length < 0 && errno == EINTR) continue;
      if (length <= 0) break;
      for (ssize_t offset = 0; offset < length;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
        offset += entry->d_reclen;
        if (IsDotOrDotDot(entry->d_name)) continue;
        sawEntry = true;
        (void)RemoveAt(folderFd, entry->d_name, depth + 1);
      }
    }
    if (!sawEntry) return true;
  }
  return false;
}

bool RemoveAt(int parentFd, const char* name, int depth) {
  // Files and links (which are never followed) go at once.
  if (unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  if (depth >= kMaxDepth) return false;
  const int folder = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return errno == ENOENT;
  (void)RemoveContents(folder, depth);
  close(folder);
  return unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

bool RemoveTreeAt(int parentFd, const char* name) { return RemoveAt(parentFd, name, 0); }

bool RemoveTreeContents(int folderFd) { return RemoveContents(folderFd, 0); }

}  // namespace VORERaruz::files_internal
