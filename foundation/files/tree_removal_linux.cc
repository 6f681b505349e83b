// Removal of a folder tree with plain system calls only, so that a
// termination signal's handler may use it.
//
// Each folder is entered once. Its entries are listed in passes: a pass
// tries every entry it lists once, and another pass follows only when this
// one removed something (an entry removed while a pass reads the folder may
// hide another from it). A sub-folder that stayed is remembered by its
// inode number for the rest of its parent's passes and never entered
// again, so one entry that cannot go, however deep, costs one extra pass
// over each folder above it instead of repeating the whole walk below.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/files/folder_walk.h"

namespace VORERaruz {
namespace {

constexpr int kMaxPasses = 8;
// Sub-folders that stayed, remembered for the folders whose passes are
// under way (the folders on the way down); beyond that a later pass enters
// no folder it cannot tell from one that stayed.
constexpr int kStayedSlots = 128;

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// One removal: its bounds, the first error it met and the sub-folders that
// stayed. Lives on the stack of the call that starts the removal.
struct Removal {
  int maxDepth = kTreeRemovalMaxDepth;
  TreeRemovalCounts* counts = nullptr;
  int firstError = 0;
  ino64_t stayed[kStayedSlots] = {};
  int stayedCount = 0;

  void note(int error) {
    if (firstError == 0) firstError = error;
  }
  // The error a caller is told of when something stays.
  int error() const { return firstError != 0 ? firstError : ENOTEMPTY; }
};

// The sub-folders of one folder that stayed: a part of the removal's slots,
// from `first` on, given back when the folder's passes end.
class StayedFolders {
 public:
  explicit StayedFolders(Removal& removal) : removal_(removal), first_(removal.stayedCount) {}
  ~StayedFolders() { removal_.stayedCount = first_; }
  StayedFolders(const StayedFolders&) = delete;
  StayedFolders& operator=(const StayedFolders&) = delete;

  bool contains(ino64_t inode) const {
    for (int i = first_; i < removal_.stayedCount; ++i) {
      if (removal_.stayed[i] == inode) return true;
    }
    return false;
  }
  void add(ino64_t inode) {
    if (removal_.stayedCount < kStayedSlots) {
      removal_.stayed[removal_.stayedCount++] = inode;
    } else {
      complete_ = false;
    }
  }
  // Whether every sub-folder that stayed is remembered.
  bool complete() const { return complete_; }

 private:
  Removal& removal_;
  const int first_;
  bool complete_ = true;
};

bool Removed(int result) { return result == 0 || errno == ENOENT; }

bool RemoveFolder(int parentFd, const char* name, dev_t device, int depth, Removal& removal);

// Tries the listed `entry` of the folder open at `folderFd` (on volume
// `device`, at `depth`) once in pass `pass`; true when it is gone.
bool RemoveEntry(int folderFd, const struct dirent64& entry, dev_t device, int depth, int pass,
                 StayedFolders& stayed, Removal& removal) {
  bool folder = entry.d_type == DT_DIR;
  if (entry.d_type == DT_UNKNOWN) {
    struct stat info {};
    if (fstatat(folderFd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      folder = S_ISDIR(info.st_mode);
    } else if (errno != ENOENT) {
      removal.note(errno);
      return false;
    }
  }
  if (!folder) {
    if (Removed(unlinkat(folderFd, entry.d_name, 0))) return true;
    // A folder put at the name since it was listed is taken below.
    if (errno != EISDIR) {
      removal.note(errno);
      return false;
    }
  }
  const bool known = stayed.contains(entry.d_ino);
  if (known || (pass > 0 && !stayed.complete())) {
    // Tried once more, never entered again.
    if (Removed(unlinkat(folderFd, entry.d_name, AT_REMOVEDIR))) return true;
    if (!known) removal.note(errno);
    return false;
  }
  if (RemoveFolder(folderFd, entry.d_name, device, depth + 1, removal)) return true;
  stayed.add(entry.d_ino);
  return false;
}

// Lists the folder open at `folderFd` (on volume `device`, at `depth`) in
// passes and removes what it can of its entries; true when a pass found it
// empty.
bool RemoveContents(int folderFd, dev_t device, int depth, Removal& removal) {
  alignas(struct dirent64) char buffer[1024];
  StayedFolders stayed(removal);
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (lseek(folderFd, 0, SEEK_SET) != 0) {
      removal.note(errno);
      return false;
    }
    if (removal.counts) ++removal.counts->passes;
    bool removedAny = false;
    bool stayedAny = false;
    for (;;) {
      const ssize_t length = getdents64(folderFd, buffer, sizeof buffer);
      if (length < 0 && errno == EINTR) continue;
      // Removed meanwhile by another: it was empty then.
      if (length < 0 && errno == ENOENT) return true;
      // A folder that cannot be read is not empty.
      if (length < 0) {
        removal.note(errno);
        return false;
      }
      if (length == 0) break;
      for (ssize_t offset = 0; offset < length;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
        offset += entry->d_reclen;
        if (IsDotOrDotDot(entry->d_name)) continue;
        const bool gone = RemoveEntry(folderFd, *entry, device, depth, pass, stayed, removal);
        removedAny = removedAny || gone;
        stayedAny = stayedAny || !gone;
      }
    }
    if (!removedAny) return !stayedAny;
  }
  return false;
}

// Removes the folder `name` of `parentFd` at `depth` with what it holds;
// below the top only when it lies on volume `device`. True when it is gone.
bool RemoveFolder(int parentFd, const char* name, dev_t device, int depth, Removal& removal) {
  if (depth >= removal.maxDepth) {
    if (Removed(unlinkat(parentFd, name, AT_REMOVEDIR))) return true;
    removal.note(ELOOP);
    return false;
  }
  const int folder = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    const int error = errno;
    if (error == ENOENT) return true;
    // A link or a file put at the name since it was looked at.
    if (error == ENOTDIR || error == ELOOP) {
      if (Removed(unlinkat(parentFd, name, 0))) return true;
      removal.note(errno);
      return false;
    }
    // A folder that cannot be read goes only when it is empty.
    if (Removed(unlinkat(parentFd, name, AT_REMOVEDIR))) return true;
    removal.note(error);
    return false;
  }
  struct stat info {};
  int refused = 0;
  if (fstat(folder, &info) != 0) {
    refused = errno;
  } else if (depth > 0 && info.st_dev != device) {
    refused = EXDEV;
  }
  if (refused == 0) {
    if (removal.counts) ++removal.counts->foldersEntered;
    (void)RemoveContents(folder, info.st_dev, depth, removal);
  }
  close(folder);
  if (Removed(unlinkat(parentFd, name, AT_REMOVEDIR))) return true;
  removal.note(refused != 0 ? refused : errno);
  return false;
}

}  // namespace

bool RemoveTreeAt(int folderFd, const char* name, int maxDepth, TreeRemovalCounts* counts) {
  Removal removal;
  removal.maxDepth = maxDepth;
  removal.counts = counts;
  struct stat info {};
  if (fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) {
    if (Removed(unlinkat(folderFd, name, 0))) return true;
    if (errno != EISDIR) return false;
  }
  if (RemoveFolder(folderFd, name, info.st_dev, 0, removal)) return true;
  errno = removal.error();
  return false;
}

bool RemoveTreeContents(int folderFd, int maxDepth, TreeRemovalCounts* counts) {
  Removal removal;
  removal.maxDepth = maxDepth;
  removal.counts = counts;
  struct stat info {};
  if (fstat(folderFd, &info) != 0) return false;
  if (RemoveContents(folderFd, info.st_dev, 0, removal)) return true;
  errno = removal.error();
  return false;
}

}  // namespace VORERaruz
