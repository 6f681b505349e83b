#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "foundation/base/scoped_fd.h"

namespace VORERaruz {

// Private folders that a run makes in a shared folder such as /tmp (the
// elevated copy's folder, the page's resources, a channel's pipes) and that
// must not outlive the run, however it ends.
//
// Every process that uses such a folder holds a shared lock (flock) on it
// through a descriptor it keeps open; the kernel lets the lock go when the
// process dies, even by SIGKILL. A folder is a run folder once it holds the
// marker file ".velna-run", which is made only after its maker took the
// lock: a folder with the marker and without any lock belongs to nobody
// alive. Folders without the marker (of older installers, or of another
// program) are never touched.
//
// Before a run makes a folder of a kind, it removes the abandoned folders of
// that kind: RemoveAbandonedRunFolders takes an exclusive lock, which it
// gets only when nobody holds the folder, and removes the folder with its
// content without following links.

// The marker's file name.
inline constexpr const char* kRunFolderMarker = ".velna-run";

// Marks the folder open at `folderFd` as in use by this process and as a run
// folder. Keep the descriptor open for as long as the folder is in use; a
// descriptor that a started program inherits (not close-on-exec) hands the
// use over to it. False when the folder is being removed (a cleaner holds
// it) or the marker cannot be made.
[[nodiscard]] bool MarkRunFolder(int folderFd);

// Takes over the run folder at `path` that the process which started this
// one made and handed over: marks it in use through a descriptor of its own
// (close-on-exec; returned, the caller owns it) and closes the descriptors
// of that folder which this process inherited, so that the programs it
// starts do not keep the folder in use. -1 when the folder cannot be opened
// or is being removed.
[[nodiscard]] int AdoptRunFolder(const std::string& path);

// Removes the abandoned run folders in `parent` whose names `isOfKind`
// accepts: real folders (not links) of user `owner` with no access for
// group or others, holding the marker, that no process holds. Returns how
// many were removed.
int RemoveAbandonedRunFolders(const std::string& parent,
                              const std::function<bool(const std::string& name)>& isOfKind,
                              uid_t owner);

// True when `name` is `prefix` followed by the six letters or digits that
// mkdtemp puts in place of "XXXXXX".
bool IsTemporaryName(const std::string& name, const std::string& prefix);

// Makes a fresh run folder "<parent>/<prefix>XXXXXX" (mkdtemp: 0700, of this
// process's user, never a folder that was there) after removing the
// abandoned run folders of this process's user whose names `isOfKind`
// accepts, and marks it in use through `inUse`: close-on-exec, or, with
// `inheritable`, a descriptor that a program started from it inherits (to
// hand the use over, see AdoptRunFolder). The folder's path; empty when it
// cannot be made or marked (nothing is left then).
std::string MakeRunFolder(const std::string& parent, const std::string& prefix,
                          const std::function<bool(const std::string& name)>& isOfKind,
                          velna::ScopedFd& inUse, bool inheritable = false);

// As above, for the kind of every "<prefix>XXXXXX" name.
std::string MakeRunFolder(const std::string& parent, const std::string& prefix,
                          velna::ScopedFd& inUse, bool inheritable = false);

// As MakeRunFolder, for the folder "<parent>/<name>" of a name the caller
// chose (mkdir, 0700: a name that is taken is never used). False (errno
// set) when it cannot be made or marked.
[[nodiscard]] bool MakeNamedRunFolder(
    const std::string& parent, const std::string& name,
    const std::function<bool(const std::string& name)>& isOfKind, velna::ScopedFd& inUse);

}  // namespace VORERaruz
