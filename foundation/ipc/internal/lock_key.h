#pragma once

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

// How a lock set is created: 0600 for this process's user; when root creates
// it, 0660 with the console user's group, so that the console user's
// processes can share it.
velna::SysvSemaphoreOptions OptionsFor(std::vector<unsigned short> initialValues);

// True when the attached set may be trusted: not open to every user, owned
// and created by root, this process's user or the console user. A set that
// somebody else made under the key is treated as unusable (busy).
[[nodiscard]] bool IsTrusted(const velna::SysvSemaphoreSet& set);

// True when this process may remove the attached set (it is root, or the
// set's owner or creator).
[[nodiscard]] bool CanRemove(const velna::SysvSemaphoreSet& set);

}  // namespace VORERaruz::lockkey
