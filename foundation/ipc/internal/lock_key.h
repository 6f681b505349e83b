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

// What a run makes of a set that it finds under one of its keys.
enum class SetVerdict {
  // Nobody but root, this process's user, the run's starter and the set's
  // partner (see OptionsFor) could change it: used as the run's own.
  kTrusted,
  // Another run's: not trusted, but the process that last operated on one
  // of its semaphores is alive and is its owner's or root's. Shared with
  // that run (waited on, taken when free), never removed.
  kLiveRun,
  // Nobody's any more: not trusted, and its last holder is gone, or was
  // never a live process of its owner's (a set planted under the key).
  // Replaced by root; any other process counts the lock as taken.
  kGone,
};

// The verdict on set `id` with the kernel's record `ds`. Reads the last
// holder of each semaphore (GETPID) and, in /proc, whether it lives and
// whose it is.
[[nodiscard]] SetVerdict JudgeSet(int id, const struct semid_ds& ds, uid_t partner);

// How a lock set is opened and created. A new set is 0600 and belongs to
// this process's user; when root creates it for another user, the
// `partner` (by default the run's starter, RunStarter: pkexec's
// requester), it is handed to that user (owner uid) and still 0600, so
// that the partner's process shares it and nobody else does. A set found
// under the key is judged by JudgeSet: a trusted set is used, another
// run's live set is shared, a gone one is removed and replaced by root and
// counts as taken for everybody else. The process removes the sets it used
// when it ends and nobody else uses them (semaphore_set_exit.h).
velna::SysvSemaphoreOptions OptionsFor(std::vector<unsigned short> initialValues);
velna::SysvSemaphoreOptions OptionsFor(std::vector<unsigned short> initialValues,
                                       uid_t partner);

// True when a set with these permissions may be trusted: nobody but root,
// this process's user, the run's starter and `partner` could change it.
// Its owner and its creator are such users, it grants nothing to every
// user, and when it lets its group alter it, each of its two groups (gid,
// cgid) holds nobody else (as a listed member or as a primary group).
[[nodiscard]] bool IsTrusted(const struct ipc_perm& perm, uid_t partner);

// Logs why the lock `lockId` counts as taken when its set under `key`
// was refused (errno EACCES from Open or OpenExisting): a set this process
// may not read (another user's run holds it, or a killed run left it) or
// one left by a run that is gone which this process may not remove. Names
// the set's owner and who can clear it.
void ReportRefusedSet(int lockId, key_t key);

// Logs who holds the lock `lockId` when the attached set turned this
// process away and its last holder on semaphore `index` is a live process
// of a user other than root, this process's user and the run's starter.
void ReportHolder(int lockId, const velna::SysvSemaphoreSet& set, int index);

// True when this process may remove the attached set (it is root, or the
// set's owner or creator).
[[nodiscard]] bool CanRemove(const velna::SysvSemaphoreSet& set);

}  // namespace VORERaruz::lockkey
