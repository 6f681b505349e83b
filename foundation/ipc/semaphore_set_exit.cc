#include "foundation/ipc/semaphore_set_exit.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "foundation/ipc/internal/semaphore_set_table.h"
#include "foundation/system/internal/termination_chain.h"

namespace velna {
namespace {

// A run uses a handful of lock sets at a time; probes make and remove a
// few more.
constexpr int kSlots = 64;
constexpr size_t kMostSemaphores = 4;

enum SlotState : int { kFree = 0, kFilling = 1, kReady = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<int> id{-1};
  key_t key = -1;
  size_t count = 0;
  unsigned short idle[kMostSemaphores] = {};
  // What the kernel adds to each semaphore when this process ends (the
  // opposite of its SEM_UNDO operations).
  std::atomic<int> undo[kMostSemaphores] = {};
  // Operations of this process under way: their effect is not known yet.
  std::atomic<int> pending{0};
};

Slot g_slots[kSlots];
// The process that acts on the table (0: none yet).
std::atomic<pid_t> g_owner{0};
VORERaruz::system_internal::TerminationChain g_chain;

bool Matches(int slot, int id) {
  return slot >= 0 && slot < kSlots && g_slots[slot].state.load() == kReady &&
         g_slots[slot].id.load() == id;
}

// Removes the set of `slot` when it is idle once this process has ended.
void RemoveWhenIdle(Slot& slot) {
  if (slot.state.load() != kReady || slot.pending.load() != 0) return;
  const int id = slot.id.load();
  if (!semaphore_set_table::MayRemove(id)) return;
  // Checked and taken in one step: each semaphore must hold exactly what
  // it holds at rest less what this process gives back when it ends; it is
  // then brought to 0, so that nobody takes a place before the removal.
  struct sembuf ops[2 * kMostSemaphores];
  size_t count = 0;
  for (size_t i = 0; i < slot.count; ++i) {
    const int waiters = ::semctl(id, static_cast<int>(i), GETNCNT) +
                        ::semctl(id, static_cast<int>(i), GETZCNT);
    if (waiters != 0) return;
    const int expected = static_cast<int>(slot.idle[i]) - slot.undo[i].load();
    if (expected < 0 || expected > 32767) return;
    const auto index = static_cast<unsigned short>(i);
    if (expected > 0) {
      ops[count++] = {index, static_cast<short>(-expected), IPC_NOWAIT | SEM_UNDO};
    }
    ops[count++] = {index, 0, IPC_NOWAIT};
  }
  if (::semop(id, ops, count) != 0) return;
  // Should the removal fail, the process's end gives the values back.
  if (::semctl(id, 0, IPC_RMID) == 0) {
    slot.state.store(kFree);
  }
}

// Fills slot `i`, which the caller has claimed.
int Fill(int i, int id, key_t key, const unsigned short* idle, size_t count) {
  Slot& slot = g_slots[i];
  slot.id.store(id);
  slot.key = key;
  slot.count = count;
  for (size_t s = 0; s < kMostSemaphores; ++s) {
    slot.idle[s] = s < count ? idle[s] : 0;
    slot.undo[s].store(0);
  }
  slot.pending.store(0);
  slot.state.store(kReady);
  return i;
}

}  // namespace

namespace semaphore_set_table {

bool Stat(int id, struct semid_ds* ds) {
  // The caller defines semun on Linux.
  union {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
  } arg;
  arg.buf = ds;
  return ::semctl(id, 0, IPC_STAT, arg) == 0;
}

bool MayRemove(int id) {
  struct semid_ds ds {};
  if (!Stat(id, &ds)) return false;
  const uid_t self = ::geteuid();
  return self == 0 || ds.sem_perm.uid == self || ds.sem_perm.cuid == self;
}

int Track(int id, key_t key, const unsigned short* idle, size_t count) {
  if (count == 0 || count > kMostSemaphores) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (Matches(i, id) && g_slots[i].key == key && g_slots[i].count == count) return i;
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kSlots; ++i) {
      int expected = kFree;
      if (g_slots[i].state.compare_exchange_strong(expected, kFilling)) {
        return Fill(i, id, key, idle, count);
      }
    }
    // A full table gives up the entries of sets that are gone (removed by
    // another process while this one no longer used them).
    for (Slot& slot : g_slots) {
      struct semid_ds ds {};
      if (slot.pending.load() != 0 || Stat(slot.id.load(), &ds) ||
          (errno != EINVAL && errno != EIDRM)) {
        continue;
      }
      int expected = kReady;
      slot.state.compare_exchange_strong(expected, kFree);
    }
  }
  return -1;
}

void Begin(int slot, int id) {
  if (Matches(slot, id)) g_slots[slot].pending.fetch_add(1);
}

void End(int slot, int id, const struct sembuf* ops, size_t count, bool done) {
  if (!Matches(slot, id)) return;
  Slot& entry = g_slots[slot];
  if (done) {
    for (size_t i = 0; i < count; ++i) {
      if ((ops[i].sem_flg & SEM_UNDO) != 0 && ops[i].sem_num < entry.count) {
        entry.undo[ops[i].sem_num].fetch_sub(ops[i].sem_op);
      }
    }
  }
  entry.pending.fetch_sub(1);
}

void Forget(int slot, int id) {
  if (!Matches(slot, id)) return;
  int expected = kReady;
  g_slots[slot].state.compare_exchange_strong(expected, kFree);
}

}  // namespace semaphore_set_table

void RemoveIdleSemaphoreSets() {
  if (g_owner.load() != ::getpid()) return;
  for (Slot& slot : g_slots) RemoveWhenIdle(slot);
}

void RemoveIdleSemaphoreSetsAtExit() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_owner.store(::getpid());
    std::atexit(&RemoveIdleSemaphoreSets);
    VORERaruz::system_internal::InstallTerminationHandler(
        &VORERaruz::system_internal::CleanUpThenPassOn<&RemoveIdleSemaphoreSets, &g_chain>,
        g_chain);
  });
}

}  // namespace velna
