#include "testing/semaphore_set.h"

namespace velna::testing {
namespace {

// The fourth argument of semctl, which the caller declares.
union SemctlArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

}  // namespace

bool StatSemaphoreSet(int id, struct semid_ds* out) {
  SemctlArg arg;
  arg.buf = out;
  return id >= 0 && ::semctl(id, 0, IPC_STAT, arg) == 0;
}

bool ChangeSemaphoreSet(int id, struct semid_ds* ds) {
  SemctlArg arg;
  arg.buf = ds;
  return id >= 0 && ::semctl(id, 0, IPC_SET, arg) == 0;
}

}  // namespace velna::testing
