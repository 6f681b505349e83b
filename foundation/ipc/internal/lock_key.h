#pragma once

#include <sys/ipc.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/ipc/root_hold.h"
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

// What a run makes of the set `id` that it finds under one of its keys
// (the kernel's record `ds`), for a lock whose semaphores hold
// `idleValues` at rest (a value above 0 is a lock's number of places; 0
// marks a count of users, which has no bound). A set whose values fit the
// lock and that nobody but root, this process's user, the run's starter
// and `partner` could change (IsTrusted) is used as the run's own: its
// values tell whether the lock is taken. Any other set:
// - in a root process, is another run's only while a root process holds a
//   place of its key (RootHold::AnyHeld): it is then left alone (kRefuse),
//   and otherwise replaced, whoever made it or last touched it (nothing
//   any other user controls counts: its values, the processes that last
//   operated on it, what they run, whether they live);
// - in any other process, counts as taken (kRefuse), but for a set of its
//   own that only its values made unfit, which it replaces.
[[nodiscard]] velna::SetJudgement JudgeSet(int id, const struct semid_ds& ds, uid_t partner,
                                           const std::vector<unsigned short>& idleValues);

// True when no semaphore of set `id` holds more than its lock's places
// (see JudgeSet): more free places than the lock has only somebody who set
// them by hand gives it.
[[nodiscard]] bool ValuesFit(int id, const struct semid_ds& ds,
                             const std::vector<unsigned short>& idleValues);

// How a lock set is opened and created. A new set is 0600 and belongs to
// this process's user; when root creates it for another user, the
// `partner` (by default the run's starter, RunStarter: pkexec's
// requester), it is handed to that user (owner uid) and still 0600, so
// that the partner's process shares it and nobody else does. A set found
// under the key is judged by JudgeSet (with `initialValues` as the lock's
// values at rest). The process removes the sets it used when it ends and
// nobody else uses them (semaphore_set_exit.h).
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
// was refused (errno EACCES from Open or OpenExisting): a root run holds
// the lock (ReportRootHold), or a set this process may not read (another
// user's run holds it, or a killed run left it), or one it may read but
// not use, which it may not remove. Names the set's owner and who can
// clear it.
void ReportRefusedSet(int lockId, key_t key);

// Logs that the lock `lockId` is held by another run as root (its
// RootHold), whatever its semaphore set let this process do.
void ReportRootHold(int lockId);

// Logs that a root process holds the lock `lockId` by its RootHold alone:
// each time it replaced the set under `key` (the last one of `owner`, -1
// when unknown), somebody made one again before it could make its own.
void ReportContestedSet(int lockId, key_t key, uid_t owner);

// Logs that no set can be made for the lock `lockId` under `key`: the
// machine's table of semaphore sets is full (ENOSPC).
void ReportTableFull(int lockId, key_t key);

// After Open of a lock's set failed in a root process with errno EAGAIN
// (others made or removed the set at each round): true when the lock is
// taken by `hold` alone (`places` places, waiting at most `wait`), which
// is then logged (ReportContestedSet). False, with errno, when this process
// is not root or a root run holds every place (EAGAIN, logged).
[[nodiscard]] bool TakeContestedLock(int lockId, key_t key, int places,
                                     std::chrono::milliseconds wait, uid_t owner,
                                     RootHold& hold);

// True when this process may remove the attached set: it is root or the
// set's owner or creator.
[[nodiscard]] bool CanRemove(const velna::SysvSemaphoreSet& set);

}  // namespace VORERaruz::lockkey
