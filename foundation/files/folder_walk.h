#pragma once

#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"

namespace VORERaruz {

// Reaching a folder by its path without being steered by links, and working
// relative to what was reached. A path is walked component by component,
// from "/" (a relative path from the working folder), with the calling
// thread's file-system ids: every folder on the way is opened by a
// descriptor of its own (never through a link at its name), a link is
// followed by its text only where the rule allows (the kernel never follows
// one), and nothing on /proc is entered, so none of its links to other
// processes' folders (cwd, root, fd/...) is ever taken. Once a folder is
// reached, its descriptor stays that folder whatever is renamed or linked
// above it later. Any thread may call these; nothing is shared.
enum class LinkRule {
  kFollowAny,       // every link is followed, by its text
  kFollowRootOnly,  // only links owned by root; one of anybody else's is refused
};

// Walks `path` as far as it exists: `folder` is an O_PATH descriptor of the
// deepest folder reached, `missing` the path's components after it, in
// order (empty when the whole path exists; "." and ".." among them are
// left as they are). False with `why` for a walk that meets a link the rule
// refuses, /proc, something else than a folder on the way, or too many
// links.
[[nodiscard]] bool WalkToFolder(const std::string& path, LinkRule rule, velna::ScopedFd& folder,
                                std::vector<std::string>& missing, std::string* why = nullptr);

// Removes the entry `name` of the folder open at `folderFd` (AT_FDCWD:
// `name` is a path) with everything below it. Links are removed, never
// followed, and no other file system is entered. False with errno set when
// something stays (ENOENT when nothing was there).
[[nodiscard]] bool RemoveTreeAt(int folderFd, const std::string& name);

}  // namespace VORERaruz
