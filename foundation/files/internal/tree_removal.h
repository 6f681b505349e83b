#pragma once

namespace VORERaruz::files_internal {

// Removes the entry `name` of the folder open at `parentFd` (AT_FDCWD for a
// path) with everything below it. Links are removed, never followed; folders
// deeper than 32 levels are left. Uses only calls that are safe in a signal
// handler (no allocation, no locks). True when the entry is gone.
bool RemoveTreeAt(int parentFd, const char* name);

// Removes everything inside the folder open at `folderFd` (which stays).
// Safe in a signal handler. True when the folder is empty afterwards.
bool RemoveTreeContents(int folderFd);

}  // namespace VORERaruz::files_internal
