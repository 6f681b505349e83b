#pragma once

#include <sys/ipc.h>
#include <sys/types.h>

#include <string>

#include "foundation/ipc/sysv_semaphore.h"

namespace VORERaruz::lockkey {

// The file whose identity (with the id) makes the key of the machine-wide
// locks that name no file of their own: "/tmp", below the sandbox root when
// one is set. Created (0755) only when it is missing, which only happens in a
// sandbox.
std::string TemporaryKeyPath();

// The root-owned folder that holds the key files of named locks:
// /var/lib/Velna/Locks, below the sandbox root when one is set.
std::string KeyFolder();

// True when `name` may become one file name: not empty, not "." or "..", no
// "/".
bool IsPlainFileName(const std::string& name);

// Makes sure a key file exists at `path`: a file or folder that is there
// already is used when it is not a symbolic link and belongs to root or to
// this process's user; a missing one is created once, empty, with O_EXCL and
// O_NOFOLLOW (0644) and kept, handed to `owner` when that is given and this
// process is root. `makeParents` creates missing parent folders (0755).
// False when the path is refused or cannot be made.
[[nodiscard]] bool EnsureKeyFile(const std::string& path, bool makeParents,
                                 uid_t owner = static_cast<uid_t>(-1));

// ftok(path, id), -1 on failure.
[[nodiscard]] key_t KeyFor(const std::string& path, int id);

// How a lock set is opened and created. A new set is 0600 and belongs to
// this process's user; when root creates it for a run that another user
// started (RunStarter: pkexec's requester), it is handed to that user (owner
// uid) and still 0600, so that the starter's process shares it and nobody
// else does. A set found under the key is used only when IsTrusted takes it;
// root removes any other set and makes its own in its place, every other
// process leaves it alone (the lock then counts as busy).
velna::SysvSemaphoreOptions OptionsFor(std::vector<unsigned short> initialValues);

// True when a set with these permissions may be trusted: nobody but root,
// this process's user and the run's starter could change it. Its owner and
// its creator are such users, it grants nothing to every user, and when it
// lets its group alter it, each of its two groups (gid, cgid) holds nobody
// else (as a listed member or as a primary group).
[[nodiscard]] bool IsTrusted(const struct ipc_perm& perm);

// True when this process may remove the attached set (it is root, or the
// set's owner or creator).
[[nodiscard]] bool CanRemove(const velna::SysvSemaphoreSet& set);

}  // namespace VORERaruz::lockkey
