#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/scoped_fd.h"

namespace velna::PackageDownloadManager::zip_internal {

// Why an entry name cannot become a path below the destination.
enum class NameProblem {
  kNone,
  kEmpty,      // nothing but "/" or "." components, or no text at all
  kAbsolute,   // begins with "/"
  kTraversal,  // holds a ".." component
  kNul,        // holds a NUL byte
  kTooLong,    // a component longer than NAME_MAX, or the path longer than PATH_MAX
};

const char* NameProblemText(NameProblem problem);

// Splits an entry name (backslashes already turned into "/") into the
// components of a path below the destination, dropping empty and "."
// components. `destinationLength` counts towards the PATH_MAX limit of the
// full output path.
[[nodiscard]] NameProblem SplitEntryName(std::string_view name, size_t destinationLength,
                                         std::vector<std::string>* components);

std::string JoinComponents(const std::vector<std::string>& components, size_t count);

// Opens (O_PATH) the folder `relative` below `root` without following any
// symbolic link on the way and without leaving `root`; "" is `root` itself.
// Uses openat2 where the kernel has it and a walk of O_NOFOLLOW opens
// otherwise (`allowOpenat2` false forces the walk). Invalid on failure, errno
// set (ELOOP for a link on the way).
ScopedFd OpenDirBeneath(int root, const std::string& relative, bool allowOpenat2 = true);

// Creates the folders `components[0..count)` below `root` that are missing
// (mode 0775 less the process mask), refusing a link or a non-folder on the
// way. False with errno set on failure.
[[nodiscard]] bool MakeDirsBeneath(int root, const std::vector<std::string>& components,
                                   size_t count);

// Creates `leaf` in the folder `dirFd` for writing (0644 less the process
// mask, until the caller sets the entry's mode). An existing file there is replaced: truncated
// when it is a plain file with one link, else removed first; an existing folder is an error
// (EISDIR). Never follows a link. Invalid on failure, errno set.
ScopedFd CreateFileIn(int dirFd, const std::string& leaf);

// True when a link at `linkComponents` (below the destination) with the
// text `target` resolves inside the destination, judged on the text: the
// target is relative, ".." never climbs above the destination, and no
// component that is followed by another one names a link (`isLink` is asked
// with the destination-relative path of each such component).
[[nodiscard]] bool LinkTargetStaysInside(const std::vector<std::string>& linkComponents,
                                         std::string_view target,
                                         const std::function<bool(const std::string&)>& isLink);

// errno values worth another attempt (the file system was busy).
bool IsTransientError(int error);

}  // namespace velna::PackageDownloadManager::zip_internal
