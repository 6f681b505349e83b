#pragma once

#include <sys/sem.h>

#include <set>

namespace velna::testing {

// The kernel's record of the System V semaphore set `id` (owner, creator,
// groups, mode), for tests that check or change whose a lock's set is.
// False when there is no such set or it cannot be read.
bool StatSemaphoreSet(int id, struct semid_ds* out);

// Writes the owner, group and mode of `ds` back to set `id` (IPC_SET).
bool ChangeSemaphoreSet(int id, struct semid_ds* ds);

// Removes every System V semaphore set whose key is in `keys` (as the
// kernel lists them in /proc/sysvipc/sem); returns how many went.
int RemoveSemaphoreSetsWithKeys(const std::set<key_t>& keys);

}  // namespace velna::testing
