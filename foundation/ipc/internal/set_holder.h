#pragma once

#include <sys/types.h>

namespace VORERaruz::lockkey {

// The process that last operated on one semaphore of a set, and what /proc
// says of it.
struct Holder {
  pid_t pid = 0;
  bool alive = false;                  // alive and no zombie
  uid_t uid = static_cast<uid_t>(-1);  // its effective user
};

// The last holder of semaphore `index` of set `id` (semctl GETPID).
Holder LastHolder(int id, int index);

// True when process `pid` runs this process's own program: the same
// executable file, or a file with the same bytes (the copy that an update
// or uninstall runs from the temporary folder, the elevated copy in the
// helper tool's private folder). Judged from /proc/<pid>/exe, so a name
// counts for nothing; false when this process may not look at that
// process's program (another user's process, unless this one is root).
bool RunsThisProgram(pid_t pid);

}  // namespace VORERaruz::lockkey
