#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"

namespace VORERaruz {

// Reaching a folder by its path without being steered by links, listing
// it and removing below it, relative to what was reached. A path is walked
// component by component, from "/" (a relative path from the working
// folder), with the calling thread's file-system ids: every folder on the
// way is opened by a descriptor of its own (never through a link at its
// name), a link is followed by its text only where the rule allows (the
// kernel never follows one), and nothing on /proc is entered, so none of
// its links to other processes' folders (cwd, root, fd/...) is ever taken.
// Once a folder is reached, its descriptor stays that folder whatever is
// renamed or linked above it later. Any thread may call these; nothing is
// shared.
enum class LinkRule {
  kFollowAny,       // every link is followed, by its text
  kFollowRootOnly,  // only links owned by root; one of anybody else's is refused
  kFollowNone,      // no link is followed: one on the way is refused
};

// How a walk goes.
struct WalkRules {
  LinkRule links = LinkRule::kFollowAny;
  // The folders missing on the way are made (mkdirat, the umask applies)
  // and walked into: `folderMode` for each, `lastMode` for the path's own
  // folder (one that another process makes meanwhile is taken as found).
  bool makeMissing = false;
  mode_t folderMode = 0755;
  mode_t lastMode = 0755;
  // Each folder the walk enters (found or made; not the one it starts
  // from), and whether it is the path's own folder: one it refuses ends the
  // walk (EPERM).
  std::function<bool(const struct stat& info, bool last)> accept = nullptr;
};

// Walks `path` as far as it exists (with `makeMissing`, all of it): `folder`
// is an O_PATH descriptor of the deepest folder reached, `missing` the
// path's components after it, in order (empty when the whole path exists;
// "." and ".." among them are left as they are). False with `why` and errno
// for a walk that meets a link the rule refuses (ELOOP), /proc, something
// else than a folder on the way, a folder `accept` refuses, too many links,
// a folder it cannot make, or "." or ".." after a folder it made.
[[nodiscard]] bool WalkToFolder(const std::string& path, const WalkRules& rules,
                                velna::ScopedFd& folder, std::vector<std::string>& missing,
                                std::string* why = nullptr);

// The names in the folder open at `folderFd` (O_PATH will do), "." and ".."
// left out, in the order the file system gives them. The folder is read
// through a description of its own: no other reader's offset moves. With
// `whole`, whether every name was read (false, errno set, when the folder
// cannot be read).
[[nodiscard]] std::vector<std::string> EntriesOf(int folderFd, bool* whole = nullptr);

// What one removal did, for tests and measurements: the folders it entered
// (each at most once) and the passes it read over them.
struct TreeRemovalCounts {
  long foldersEntered = 0;
  long passes = 0;
};

// How deep a removal enters by default: the entry itself is at depth 0, a
// folder at `maxDepth` or below is not entered (it goes only when empty).
// Each level holds a descriptor (a tree deeper than the descriptor limit
// keeps its deepest part: EMFILE) and a 1 KiB listing buffer on the heap:
// the calling thread's stack use does not grow with the depth.
inline constexpr int kTreeRemovalMaxDepth = 4096;

// Removes the entry `name` of the folder open at `folderFd` (AT_FDCWD:
// `name` is a path) with everything below it. It does not stop at the first
// error: what can go goes, whatever else stays. Links are removed, never
// followed. No mount point is entered, whatever volume it belongs to (a
// bind mount of a folder of the same volume included): one below `name`
// stays with everything under it and with the folders that lead to it
// (EXDEV), and `name` itself, when it is one, stays whole (EBUSY). Whether
// an entry is a mount point is read before it is opened, from what the
// kernel holds, without asking the mounted file system anything: a mount
// whose file system no longer answers (a stopped FUSE daemon) keeps no
// removal waiting. A run folder's marker (kRunFolderMarker, a regular file,
// whatever type the folder's listing gives for it) goes only once
// everything else in its folder has gone, so that a folder that stays part
// way still carries it.
//
// The cost grows with the size of the tree, never with its depth: each
// folder is entered at most once, each entry is tried once per pass over
// its folder, a pass is read again only when the one before removed
// something (at most 8 passes), and a folder that stayed is not entered
// again. A folder that cannot be read is never taken as empty.
//
// True when nothing is left at `name` (nothing there counts as removed);
// false when something stays, with errno the first error met (EACCES,
// EPERM, EXDEV for a mount point below `name`, EBUSY for `name` itself
// being one, EIO, ELOOP for a folder at
// `maxDepth`, ENOMEM...; ENOTEMPTY only when nothing failed but the folder
// still held entries). `counts`, when given, receives what the removal did.
// It allocates: a signal handler uses RemoveTreeAtInSignalHandler.
[[nodiscard]] bool RemoveTreeAt(int folderFd, const char* name,
                                int maxDepth = kTreeRemovalMaxDepth,
                                TreeRemovalCounts* counts = nullptr);

// How deep the removal of a signal handler enters: its levels lie on the
// stack of whatever thread the signal interrupted (about 1 KiB each).
inline constexpr int kSignalHandlerRemovalDepth = 32;

// RemoveTreeAt with plain system calls only (no allocation, no lock), so
// that a signal handler may use it, down to kSignalHandlerRemovalDepth.
bool RemoveTreeAtInSignalHandler(int folderFd, const char* name);

// As RemoveTreeAt, for everything inside the folder open at `folderFd`
// (opened for reading; it stays, and its offset moves). Removes what it can
// rather than stopping at the first error. True when the folder is empty
// afterwards; false with errno the first error met when something stays
// (a folder whose listing fails is not empty). A folder that is itself a
// mount point is not emptied (EBUSY).
bool RemoveTreeContents(int folderFd, int maxDepth = kTreeRemovalMaxDepth,
                        TreeRemovalCounts* counts = nullptr);

// The reason a log line gives for a removal that failed with `error` (errno
// after RemoveTreeAt): a mount point inside the tree that stays (EXDEV),
// or the tree itself being one (EBUSY), is named so, any other error by its
// text.
std::string RemovalErrorText(int error);

}  // namespace VORERaruz
