// Removal of a folder tree with plain system calls.
//
// Each folder is entered once. Its entries are listed in passes: a pass
// tries every entry it lists once, and another pass follows only when this
// one removed something (an entry removed while a pass reads the folder may
// hide another from it). A sub-folder that stayed is remembered by its
// inode number for the rest of its parent's passes and never entered
// again, so one entry that cannot go, however deep, costs one extra pass
// over each folder above it instead of repeating the whole walk below.
//
// The walk keeps one level per folder on the way down (its descriptor, its
// listing buffer and where its pass stands) in a stack of its own, not in
// the calling thread's: on the heap for RemoveTreeAt and
// RemoveTreeContents, whose stack use stays the same at any depth, and in a
// fixed array on the caller's stack for the signal handler's removal, which
// allocates nothing.
//
// No folder that is the root of a mount is entered or emptied, whatever
// volume it belongs to: a bind mount of the same volume counts as any other
// mount. What an entry is, and where it lies, is decided before it is
// opened, from what the kernel holds already (AT_STATX_DONT_SYNC): a mount
// point is refused without being opened or asked anything, so that a mount
// whose file system no longer answers (a FUSE daemon that was stopped)
// never keeps the removal waiting. What was opened is checked once more,
// against a mount put at the name meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/files/folder_walk.h"
#include "foundation/files/run_folder.h"

namespace VORERaruz {
namespace {

constexpr int kMaxPasses = 8;
// Sub-folders that stayed, remembered for the folders whose passes are
// under way (the folders on the way down); beyond that a later pass enters
// no folder it cannot tell from one that stayed.
constexpr int kStayedSlots = 128;
constexpr size_t kListingBytes = 1024;

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool Removed(int result) { return result == 0 || errno == ENOENT; }

// Where a folder lies: its volume, its mount (0 where the kernel does not
// tell) and whether it is the root of a mount (`rootKnown`: the kernel
// tells that, since Linux 5.8).
struct Mount {
  dev_t device = 0;
  uint64_t id = 0;
  bool root = false;
  bool rootKnown = false;
};

// What the entry `name` of the folder open at `folderFd` is (flags as
// statx; links are not followed, nothing is mounted on the way): its mount
// and whether it is a folder. Read from what the kernel holds,
// without asking the entry's file system (AT_STATX_DONT_SYNC). False with
// errno when it cannot be read.
struct Look {
  Mount mount;
  bool folder = false;
};
bool LookAt(int folderFd, const char* name, int flags, Look& look) {
  struct statx info {};
  if (statx(folderFd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
            STATX_TYPE | STATX_MNT_ID, &info) != 0) {
    return false;
  }
  look.mount.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  look.mount.id = (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : 0;
  look.mount.rootKnown = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  look.mount.root = look.mount.rootKnown && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  look.folder = S_ISDIR(info.stx_mode);
  return true;
}

// Whether a folder on `self`, reached from a folder on `parent`, is the
// root of a mount.
bool IsMountPoint(const Mount& self, const Mount& parent) {
  return self.root || self.device != parent.device ||
         (self.id != 0 && parent.id != 0 && self.id != parent.id);
}

// The mount point check of the folder open at `folderFd` (its look in
// `look`), whose parent is not known: 0 when it is no mount point, EBUSY
// when it is one, or the error that keeps it from being known. Where the
// kernel does not tell whether it is the root of a mount, it is compared
// with its parent as reached through ".." (which leaves a mount for the
// folder it is mounted on).
int MountPointError(int folderFd, Look& look) {
  if (!LookAt(folderFd, "", AT_EMPTY_PATH, look)) return errno;
  if (look.mount.rootKnown) return look.mount.root ? EBUSY : 0;
  Look parent;
  if (!LookAt(folderFd, "..", 0, parent)) return errno;
  return IsMountPoint(look.mount, parent.mount) ? EBUSY : 0;
}

// Whether the entry `name` of the folder open at `folderFd`, listed as
// `type`, is a regular file (a type the listing does not give is read).
bool IsRegularFileAt(int folderFd, const char* name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_REG;
  struct statx info {};
  return statx(folderFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
               STATX_TYPE, &info) == 0 &&
         S_ISREG(info.stx_mode);
}

// One folder on the way down: its descriptor, where its passes stand, and
// its listing.
struct Level {
  int fd = -1;
  bool ownsFd = true;
  Mount mount;
  int pass = 0;
  bool removedAny = false;
  bool stayedAny = false;
  // A run folder's marker was listed: it goes once everything else has.
  bool markerSeen = false;
  // The result of the folder's passes: nothing is left in it.
  bool emptied = false;
  ssize_t length = 0;
  ssize_t offset = 0;
  // The listed entry whose folder is entered below.
  ssize_t entered = 0;
  // The first of the removal's stayed slots that are this folder's.
  int stayedFirst = 0;
  // Every sub-folder that stayed is remembered.
  bool stayedComplete = true;
  alignas(struct dirent64) char buffer[kListingBytes];
};

// The levels of one removal: a fixed array, or (with `heap`) grown on the
// heap as the walk goes down.
class Levels {
 public:
  Levels(Level* fixed, int count) : fixed_(fixed), count_(count) {}
  explicit Levels(std::vector<std::unique_ptr<Level>>* heap) : heap_(heap) {}

  // The level at `depth`; null when there is no room for it.
  Level* at(int depth) {
    if (heap_ == nullptr) return depth < count_ ? &fixed_[depth] : nullptr;
    const size_t index = static_cast<size_t>(depth);
    if (index < heap_->size()) return (*heap_)[index].get();
    try {
      heap_->push_back(std::make_unique<Level>());
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return heap_->back().get();
  }

 private:
  Level* fixed_ = nullptr;
  int count_ = 0;
  std::vector<std::unique_ptr<Level>>* heap_ = nullptr;
};

// One removal: its bounds, its levels, the first error it met and the
// sub-folders that stayed.
struct Removal {
  Removal(Levels& levels, int maxDepth, TreeRemovalCounts* counts)
      : levels(levels), maxDepth(maxDepth), counts(counts) {}

  Levels& levels;
  const int maxDepth;
  TreeRemovalCounts* const counts;
  int firstError = 0;
  ino64_t stayed[kStayedSlots] = {};
  int stayedCount = 0;

  void note(int error) {
    if (firstError == 0) firstError = error;
  }
  // The error a caller is told of when something stays.
  int error() const { return firstError != 0 ? firstError : ENOTEMPTY; }

  bool stayedHas(const Level& level, ino64_t inode) const {
    for (int i = level.stayedFirst; i < stayedCount; ++i) {
      if (stayed[i] == inode) return true;
    }
    return false;
  }
  void addStayed(Level& level, ino64_t inode) {
    if (stayedCount < kStayedSlots) {
      stayed[stayedCount++] = inode;
    } else {
      level.stayedComplete = false;
    }
  }
};

// Starts a pass over `level`'s folder; false (the passes end) when the
// folder cannot be read from its start.
bool StartPass(Level& level, Removal& removal) {
  if (lseek(level.fd, 0, SEEK_SET) != 0) {
    removal.note(errno);
    return false;
  }
  if (removal.counts) ++removal.counts->passes;
  level.removedAny = false;
  level.stayedAny = false;
  level.length = 0;
  level.offset = 0;
  return true;
}

// Sets up `level` for the folder open at `fd` (on `mount`): its passes
// begin. False when its listing cannot begin (the error noted).
bool BeginLevel(Level& level, int fd, bool ownsFd, const Mount& mount, Removal& removal) {
  level.fd = fd;
  level.ownsFd = ownsFd;
  level.mount = mount;
  level.pass = 0;
  level.markerSeen = false;
  level.emptied = false;
  level.stayedFirst = removal.stayedCount;
  level.stayedComplete = true;
  return StartPass(level, removal);
}

// Ends `level`: its descriptor closed (when its own), its stayed slots
// given back.
void EndLevel(Level& level, Removal& removal) {
  if (level.ownsFd) close(level.fd);
  level.fd = -1;
  removal.stayedCount = level.stayedFirst;
}

// The next entry of `level`'s passes; null when its passes have ended,
// with `level.emptied` saying whether nothing is left in it. A run
// folder's marker is listed last: only once everything else has gone is
// it removed.
const struct dirent64* NextEntry(Level& level, Removal& removal) {
  for (;;) {
    while (level.offset < level.length) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(level.buffer + level.offset);
      level.offset += entry->d_reclen;
      if (IsDotOrDotDot(entry->d_name)) continue;
      if (std::strcmp(entry->d_name, kRunFolderMarker) == 0 &&
          IsRegularFileAt(level.fd, entry->d_name, entry->d_type)) {
        level.markerSeen = true;
        continue;
      }
      return entry;
    }
    const ssize_t length = getdents64(level.fd, level.buffer, sizeof level.buffer);
    if (length < 0 && errno == EINTR) continue;
    // Removed meanwhile by another: it was empty then.
    if (length < 0 && errno == ENOENT) {
      level.emptied = true;
      return nullptr;
    }
    // A folder that cannot be read is not empty.
    if (length < 0) {
      removal.note(errno);
      level.emptied = false;
      return nullptr;
    }
    if (length > 0) {
      level.length = length;
      level.offset = 0;
      continue;
    }
    // The pass has ended.
    if (!level.removedAny) {
      level.emptied = !level.stayedAny;
      break;
    }
    if (++level.pass >= kMaxPasses || !StartPass(level, removal)) {
      level.emptied = false;
      return nullptr;
    }
  }
  if (level.emptied && level.markerSeen && !Removed(unlinkat(level.fd, kRunFolderMarker, 0))) {
    removal.note(errno);
    level.emptied = false;
  }
  return nullptr;
}

// What became of an entry tried once.
enum class Tried {
  kGone,
  kStayed,
  // A folder that was entered, or was to be entered, and stayed: it is not
  // entered again in the folder's later passes.
  kFolderStayed,
  // A folder to enter.
  kEnter,
};

// Tries the listed `entry` of `level`'s folder once: a file or a link is
// removed, a folder that stayed in an earlier pass only tried once more.
Tried TryEntry(const Level& level, const struct dirent64& entry, Removal& removal) {
  bool folder = entry.d_type == DT_DIR;
  if (entry.d_type == DT_UNKNOWN) {
    Look look;
    if (LookAt(level.fd, entry.d_name, 0, look)) {
      folder = look.folder;
    } else if (errno != ENOENT) {
      removal.note(errno);
      return Tried::kStayed;
    }
  }
  if (!folder) {
    if (Removed(unlinkat(level.fd, entry.d_name, 0))) return Tried::kGone;
    // A folder put at the name since it was listed is taken below.
    if (errno != EISDIR) {
      removal.note(errno);
      return Tried::kStayed;
    }
  }
  const bool known = removal.stayedHas(level, entry.d_ino);
  if (known || (level.pass > 0 && !level.stayedComplete)) {
    // Tried once more, never entered again.
    if (Removed(unlinkat(level.fd, entry.d_name, AT_REMOVEDIR))) return Tried::kGone;
    if (!known) removal.note(errno);
    return Tried::kStayed;
  }
  return Tried::kEnter;
}

// Counts what became of the entry `inode` of `level`'s folder.
void Count(Level& level, Tried tried, ino64_t inode, Removal& removal) {
  if (tried == Tried::kGone) {
    level.removedAny = true;
    return;
  }
  level.stayedAny = true;
  if (tried == Tried::kFolderStayed) removal.addStayed(level, inode);
}

// Whether the folder seen as `look`, reached from a folder on `parent`
// (null: not known), is the root of a mount, as far as `look` tells.
bool LooksMounted(const Look& look, const Mount* parent) {
  return parent != nullptr ? IsMountPoint(look.mount, *parent) : look.mount.root;
}

// The folder `name` of `parentFd` (whose mount is `parent`; null: unknown)
// at `depth`: gone (removed, or not there), stayed (the error noted), or
// entered (its level set up at `depth`). A mount point stays unopened:
// EXDEV below the removal's own entry, EBUSY for that entry itself.
enum class Opened { kGone, kStayed, kEntered };
Opened Enter(int parentFd, const char* name, const Mount* parent, int depth, Removal& removal) {
  const int mounted = parent != nullptr ? EXDEV : EBUSY;
  Level* level = depth < removal.maxDepth ? removal.levels.at(depth) : nullptr;
  Look before;
  const bool looked = LookAt(parentFd, name, 0, before);
  if (!looked && errno == ENOENT) return Opened::kGone;
  // Decided before the open: a mount point is never opened.
  if (looked && before.folder && LooksMounted(before, parent)) {
    removal.note(mounted);
    return Opened::kStayed;
  }
  if (level == nullptr) {
    if (Removed(unlinkat(parentFd, name, AT_REMOVEDIR))) return Opened::kGone;
    removal.note(depth < removal.maxDepth ? ENOMEM : ELOOP);
    return Opened::kStayed;
  }
  const int folder = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    const int error = errno;
    if (error == ENOENT) return Opened::kGone;
    // A link or a file put at the name since it was looked at.
    if (error == ENOTDIR || error == ELOOP) {
      if (Removed(unlinkat(parentFd, name, 0))) return Opened::kGone;
      removal.note(errno);
      return Opened::kStayed;
    }
    // A folder that cannot be read goes only when it is empty.
    if (Removed(unlinkat(parentFd, name, AT_REMOVEDIR))) return Opened::kGone;
    removal.note(error);
    return Opened::kStayed;
  }
  // Checked again on what was opened: a mount put at the name meanwhile.
  Look look;
  int refused = 0;
  if (parent == nullptr) {
    refused = MountPointError(folder, look);
  } else if (!LookAt(folder, "", AT_EMPTY_PATH, look)) {
    refused = errno;
  } else if (IsMountPoint(look.mount, *parent)) {
    refused = EXDEV;
  }
  if (refused == 0) {
    if (removal.counts) ++removal.counts->foldersEntered;
    if (BeginLevel(*level, folder, true, look.mount, removal)) return Opened::kEntered;
    EndLevel(*level, removal);
  } else {
    close(folder);
  }
  // A mount point is never removed (its removal fails: EBUSY).
  if (refused != mounted && Removed(unlinkat(parentFd, name, AT_REMOVEDIR))) {
    return Opened::kGone;
  }
  removal.note(refused != 0 ? refused : errno);
  return Opened::kStayed;
}

// Walks the folder whose level 0 is set up and everything below it;
// true when nothing is left in it. Level 0 is ended on return.
bool Walk(Removal& removal) {
  int depth = 0;
  for (;;) {
    Level& level = *removal.levels.at(depth);
    if (const struct dirent64* entry = NextEntry(level, removal)) {
      Tried tried = TryEntry(level, *entry, removal);
      if (tried == Tried::kEnter) {
        const Opened opened = Enter(level.fd, entry->d_name, &level.mount, depth + 1, removal);
        if (opened == Opened::kEntered) {
          level.entered = reinterpret_cast<const char*>(entry) - level.buffer;
          ++depth;
          continue;
        }
        tried = opened == Opened::kGone ? Tried::kGone : Tried::kFolderStayed;
      }
      Count(level, tried, entry->d_ino, removal);
      continue;
    }
    const bool emptied = level.emptied;
    EndLevel(level, removal);
    if (depth == 0) return emptied;
    // Back in the folder above: the folder just walked goes when it can.
    --depth;
    Level& above = *removal.levels.at(depth);
    const auto* entered =
        reinterpret_cast<const struct dirent64*>(above.buffer + above.entered);
    Tried tried = Tried::kGone;
    if (!Removed(unlinkat(above.fd, entered->d_name, AT_REMOVEDIR))) {
      removal.note(errno);
      tried = Tried::kFolderStayed;
    }
    Count(above, tried, entered->d_ino, removal);
  }
}

bool RemoveAt(int folderFd, const char* name, Removal& removal) {
  Look look;
  if (!LookAt(folderFd, name, 0, look)) return errno == ENOENT;
  if (!look.folder) {
    if (Removed(unlinkat(folderFd, name, 0))) return true;
    if (errno != EISDIR) return false;
  }
  switch (Enter(folderFd, name, nullptr, 0, removal)) {
    case Opened::kGone:
      return true;
    case Opened::kStayed:
      errno = removal.error();
      return false;
    case Opened::kEntered:
      break;
  }
  (void)Walk(removal);
  if (Removed(unlinkat(folderFd, name, AT_REMOVEDIR))) return true;
  removal.note(errno);
  errno = removal.error();
  return false;
}

}  // namespace

bool RemoveTreeAt(int folderFd, const char* name, int maxDepth, TreeRemovalCounts* counts) {
  std::vector<std::unique_ptr<Level>> heap;
  Levels levels(&heap);
  Removal removal(levels, maxDepth, counts);
  return RemoveAt(folderFd, name, removal);
}

bool RemoveTreeAtInSignalHandler(int folderFd, const char* name) {
  Level fixed[kSignalHandlerRemovalDepth];
  Levels levels(fixed, kSignalHandlerRemovalDepth);
  Removal removal(levels, kSignalHandlerRemovalDepth, nullptr);
  return RemoveAt(folderFd, name, removal);
}

bool RemoveTreeContents(int folderFd, int maxDepth, TreeRemovalCounts* counts) {
  std::vector<std::unique_ptr<Level>> heap;
  Levels levels(&heap);
  Removal removal(levels, maxDepth, counts);
  Look look;
  const int refused = MountPointError(folderFd, look);
  if (refused != 0) {
    errno = refused;
    return false;
  }
  Level* top = maxDepth > 0 ? levels.at(0) : nullptr;
  if (top == nullptr) {
    errno = maxDepth > 0 ? ENOMEM : ELOOP;
    return false;
  }
  if (!BeginLevel(*top, folderFd, false, look.mount, removal)) {
    EndLevel(*top, removal);
    errno = removal.error();
    return false;
  }
  if (Walk(removal)) return true;
  errno = removal.error();
  return false;
}

std::string RemovalErrorText(int error) {
  if (error == EXDEV) return "a mount point inside it stays, with everything under it";
  if (error == EBUSY) return "it is a mount point itself, and stays whole";
  return std::strerror(error);
}

}  // namespace VORERaruz
