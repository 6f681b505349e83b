#pragma once

#include <sys/sem.h>
#include <sys/types.h>

#include <cstddef>

namespace velna::semaphore_set_table {

// The table behind semaphore_set_exit.h. Entries are found by slot and
// checked against the set id, so a slot that went to another set is never
// changed by an object that still remembers it.

// Counts the set `id` of `key` whose idle values are `idle` (one per
// semaphore); the slot, or -1 when the table is full or the set too large.
int Track(int id, key_t key, const unsigned short* idle, size_t count);

// Around one semop of this process on a counted set: Begin before it,
// End after it with `done` true when it succeeded (its SEM_UNDO operations
// are then counted).
void Begin(int slot, int id);
void End(int slot, int id, const struct sembuf* ops, size_t count, bool done);

// The set is gone (removed by this process, or found removed).
void Forget(int slot, int id);

// IPC_STAT of the set `id` into `ds`; false when it fails (errno set).
// Async-signal-safe.
bool Stat(int id, struct semid_ds* ds);

// True when this process may remove the set `id` (root, its owner or its
// creator). Async-signal-safe.
bool MayRemove(int id);

}  // namespace velna::semaphore_set_table
