#include "testing/semaphore_set.h"

#include <fstream>
#include <sstream>
#include <string>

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

int RemoveSemaphoreSetsWithKeys(const std::set<key_t>& keys) {
  if (keys.empty()) return 0;
  std::ifstream table("/proc/sysvipc/sem");
  std::string line;
  std::getline(table, line);  // the heading
  int removed = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long long key = 0;
    int id = -1;
    if (!(fields >> key >> id)) continue;
    if (key == IPC_PRIVATE || keys.count(static_cast<key_t>(key)) == 0) continue;
    if (::semctl(id, 0, IPC_RMID) == 0) ++removed;
  }
  return removed;
}

}  // namespace velna::testing
