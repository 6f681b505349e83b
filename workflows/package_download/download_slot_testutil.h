#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "testing/child_process.h"

namespace velna::workflow_testing {

// The folder at `path`, open as a download holds its folder (O_PATH).
velna::ScopedFd OpenFolder(const std::string& path);

// A run that holds the working name `name` in `folder` (DownloadSlot) in a
// process of its own, once it holds it; it keeps it until it is killed.
std::unique_ptr<velna::testing::ChildProcess> HoldInAnotherProcess(const std::string& folder,
                                                                   const std::string& name);

// How another user holds a file: a shared flock, or a read lock (fcntl,
// open file description lock) over the whole file.
enum class OthersHold { kSharedFlock, kReadLock };

// A process of the real user `user` (the test must be root) that opens each
// of `paths` for reading (making an empty file, with the user's own umask,
// where nothing is) and holds it `how`, until the object goes. Returns once
// it has tried every path; `refused` receives the paths it could not open or
// lock.
std::unique_ptr<velna::testing::ChildProcess> HoldAsAnotherUser(
    const std::string& user, const std::vector<std::string>& paths, OthersHold how,
    std::vector<std::string>* refused = nullptr);

// A folder every user may write, sticky as /tmp is: `parent`/`name`, made
// with mode 01777; `parent` (the test's own) is opened to every user's
// passage (0755). Empty when it cannot be made.
std::string MakeSharedStickyFolder(const std::string& parent, const std::string& name);

// The names of the lock files of the working names of a download called
// `baseName` in `folder`: "<baseName>.lock", "<baseName>-2.lock" and on,
// `count` of them.
std::vector<std::string> LockPaths(const std::string& folder, const std::string& baseName,
                                   int count);

}  // namespace velna::workflow_testing
