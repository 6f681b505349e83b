#pragma once

#include <sys/sem.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/child_process.h"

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

// A set that a stranger plants under a lock's key: `semaphores`
// semaphores, the first (the lock) at `value`.
struct PlantedSet {
  key_t key = -1;
  int semaphores = 1;
  int value = 0;
};

// How the planting process goes on once it has operated on its sets (it
// stays their last holder for semctl GETPID: an exec keeps the process id).
enum class PlanterEnd {
  // It becomes `program` and is stopped (SIGSTOP) before any of the
  // program's code runs.
  kStoppedAs,
  // It becomes `program` and stays in the ptrace stop of its exec, traced
  // by the process that started it.
  kTracedAs,
  // It becomes `program` and runs it (a setuid program that waits).
  kRunsAs,
};

// The end named "stopped", "traced" or (any other name) "runs", as tests
// pass it to their planting child.
PlanterEnd PlanterEndNamed(const std::string& how);

// For a child procedure that runs as another user: starts a process that
// makes each of `sets` (0600, nothing else done to it), operates on each
// once (leaving the values as they are) and then ends as `end` says with
// `program` and `args` (argv[1..]). Once it has become `program` and is in
// the state `end` names (stopped, in the ptrace stop, or, for a setuid
// program, running as its owner), prints "planted <pid>" and stays until it
// is killed; the planting process is killed with it. A non-zero result (the
// child procedure's exit code) when something failed.
int PlantSetsThenBecome(const std::vector<PlantedSet>& sets, PlanterEnd end,
                        const std::string& program, const std::vector<std::string>& args);

// The programs a planter becomes, each in a folder of its own below
// `folder` that every user may enter: `copy` a copy of `installer` (0755),
// `setuidRoot` a copy of /bin/sleep that is root's and setuid (04755), and
// whether the volume lets setuid bits take effect.
struct PlanterPrograms {
  std::string copy;
  std::string setuidRoot;
  bool setuidRuns = false;
};
PlanterPrograms MakePlanterPrograms(const std::string& folder, const std::string& installer);

// The process that a planter (see PlantSetsThenBecome) became: the pid it
// printed after "planted " (0 when none), killed with SIGKILL when this
// goes.
class PlantedProcess {
 public:
  explicit PlantedProcess(const ChildProcess& planter);
  ~PlantedProcess();
  PlantedProcess(const PlantedProcess&) = delete;
  PlantedProcess& operator=(const PlantedProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Whether it became what `end` says: stopped, in the ptrace stop of its
  // exec, or running as root (a setuid-root program).
  bool Became(PlanterEnd end) const;

 private:
  pid_t pid_ = 0;
};

// For a child procedure that runs as another user: makes a set (one
// semaphore, 0600, never operated on) under each of `keys` whenever there is
// none, as a user who keeps making a lock's set again would, until the file
// `stopFile` exists, `bound` has passed or `maxSets` sets were made. Prints
// "looping" once it has tried every key, and "made <n>" at its end; returns
// 0.
int RemakeSetsUntil(const std::vector<key_t>& keys, const std::string& stopFile,
                    std::chrono::seconds bound, long maxSets);

// `count` processes of this test binary's child procedure `child`, each
// started with the arguments `stopFile` and then `args` under `options`: a
// procedure that calls RemakeSetsUntil with that stop file. Once the
// constructor has returned every process has printed "looping" (or
// started() is false). Stop(), or the destructor, writes the stop file and
// waits for them.
class SetRemakers {
 public:
  SetRemakers(const std::string& child, int count, const std::string& stopFile,
              const std::vector<std::string>& args, const ChildOptions& options);
  ~SetRemakers();
  SetRemakers(const SetRemakers&) = delete;
  SetRemakers& operator=(const SetRemakers&) = delete;

  bool started() const { return started_; }
  // The sets the processes made together (-1 when one of them failed, or
  // when they were stopped before).
  long Stop();

 private:
  std::string stopFile_;
  std::vector<std::unique_ptr<ChildProcess>> processes_;
  bool started_ = true;
  bool stopped_ = false;
};

// Exit code of a child procedure that cannot enter an IPC namespace of its
// own; the test skips with the child's output as the reason.
inline constexpr int kNoIpcNamespaceExitCode = 77;

// Moves the calling process into a new IPC namespace: a System V semaphore
// table of its own, which nothing outside it sees and which goes with its
// last process. The table takes at most `maxSets` sets, and is then filled
// with sets of the process's own (IPC_PRIVATE) until no set can be made
// (ENOSPC); `fillers` receives their ids. False with the reason in `why`
// when the system refuses (no CAP_SYS_ADMIN, a seccomp filter).
bool EnterIpcNamespaceWithFullTable(int maxSets, std::vector<int>& fillers, std::string& why);

// The state letter of process `pid` in /proc (R, S, T, t, Z, ...; 0 when it
// cannot be read) and its effective user (-1 when it cannot be read).
char ProcessState(pid_t pid);
uid_t EffectiveUserOf(pid_t pid);

}  // namespace velna::testing
