/*
 * Gives tests control over System V semaphore sets: it reads, changes and removes them, plants
 * them from a process that then execs another program, recreates them in a tight loop, and fills a
 * private table. Helper processes report over stdout, so the words are a protocol:
 * PlantSetsThenBecome prints "planted <pid>" for PlantedProcess to parse, and RemakeSetsUntil
 * prints "looping" and "made <n>" for SetRemakers to await and add up. A change to either wording
 * must be made on both sides. The waits for a setuid program and PlantedProcess::Became rest on
 * what /proc says of a process.
 */
#include "testing/semaphore_set.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace velna::testing {
namespace {

// The fourth argument of semctl, which the caller declares.
union SemctlArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

}  // namespace

// A negative id, such as a failed semget returns, gives false without a system call. IPC_STAT
// ignores the semaphore number, hence the 0.
bool StatSemaphoreSet(int id, struct semid_ds* out) {
  SemctlArg arg;
  arg.buf = out;
  return id >= 0 && ::semctl(id, 0, IPC_STAT, arg) == 0;
}

// The kernel refuses this, and the result is false, unless the caller is the set's owner or
// creator or has CAP_SYS_ADMIN.
bool ChangeSemaphoreSet(int id, struct semid_ds* ds) {
  SemctlArg arg;
  arg.buf = ds;
  return id >= 0 && ::semctl(id, 0, IPC_SET, arg) == 0;
}

int RemoveSemaphoreSetsWithKeys(const std::set<key_t>& keys) {
  if (keys.empty()) return 0;
  // When the table cannot be opened, the reads below fail at once and the result is 0.
  std::ifstream table("/proc/sysvipc/sem");
  std::string line;
  std::getline(table, line);  // the heading
  int removed = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long long key = 0;
    int id = -1;
    if (!(fields >> key >> id)) continue;
    // IPC_PRIVATE is the key 0 that all private sets share, so a 0 in `keys` must not match, or
    // sets unrelated to the test would go.
    if (key == IPC_PRIVATE || keys.count(static_cast<key_t>(key)) == 0) continue;
    // A set that has vanished meanwhile or that this user may not remove is not counted.
    if (::semctl(id, 0, IPC_RMID) == 0) ++removed;
  }
  return removed;
}

namespace {

// Waits until process `pid`, whose exec of `program` has closed its
// descriptors, runs with the effective user a setuid `program` gives (the
// kernel changes the user after it closes them); true at once for a program
// without the bit. False when it does not happen within 30 seconds.
bool BecameSetuidProgram(pid_t pid, const std::string& program) {
  struct stat info {};
  // A program that cannot be examined counts as one without the bit.
  if (stat(program.c_str(), &info) != 0 || (info.st_mode & S_ISUID) == 0) return true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // An unreadable process yields -1, which does not match the owner, so a process that has gone is
  // polled until the deadline.
  while (EffectiveUserOf(pid) != info.st_uid) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

// The result tells where it failed: 10 and 11 are the pipe and the fork, 20 plus the child's step
// its own failures, 30 to 32 the ptrace stops, 33 the wait for the setuid user. For example, a key
// already in use makes semget fail, the child writes step 2 and the result is 22.
int PlantSetsThenBecome(const std::vector<PlantedSet>& sets, PlanterEnd end,
                        const std::string& program, const std::vector<std::string>& args) {
  // `argv` points into these strings, so `words` must not change or go away before the exec.
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Closed by a successful exec; a failure writes its step first.
  int exec[2];
  if (pipe2(exec, O_CLOEXEC) != 0) return 10;
  const pid_t holder = fork();
  if (holder < 0) return 11;
  if (holder == 0) {
    close(exec[0]);
    char step = 0;
    // It goes with the process that started it, unless a setuid program
    // drops this.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) step = 1;
    for (const PlantedSet& set : sets) {
      if (step != 0) break;
      // IPC_EXCL makes a set already under the key an error instead of operating on somebody
      // else's.
      const int id = semget(set.key, set.semaphores, IPC_CREAT | IPC_EXCL | 0600);
      // Adding 1 and taking it away again leaves the value as it was but records this process as
      // the last to operate. The order matters: at value 0, taking away first would block.
      sembuf touch[2] = {{0, 1, 0}, {0, -1, 0}};
      if (id < 0 || semctl(id, 0, SETVAL, set.value) != 0 || semop(id, touch, 2) != 0) {
        step = 2;
      }
    }
    // After PTRACE_TRACEME the exec stops the process with a SIGTRAP. For kRunsAs nothing below
    // would resume it, so it is not traced.
    if (step == 0 && end != PlanterEnd::kRunsAs &&
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      step = 3;
    }
    if (step == 0) {
      execv(program.c_str(), argv.data());
      step = 4;
    }
    (void)!write(exec[1], &step, 1);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be written twice.
    _exit(12);
  }
  // While this process held a write end too, the read below would never see the end of the pipe.
  close(exec[1]);
  char step = 0;
  const ssize_t got = read(exec[0], &step, 1);
  close(exec[0]);
  // 0 bytes mean the exec closed the pipe; one byte is the step that failed.
  if (got != 0) return 20 + step;
  if (end != PlanterEnd::kRunsAs) {
    int status = 0;
    if (waitpid(holder, &status, __WALL) != holder || !WIFSTOPPED(status)) return 30;
    // Stopped at its exec, before the program's first instruction.
    if (end == PlanterEnd::kStoppedAs) {
      if (ptrace(PTRACE_DETACH, holder, nullptr, reinterpret_cast<void*>(SIGSTOP)) != 0) {
        return 31;
      }
      // The detach only queues the SIGSTOP: the stop is there once its
      // parent, this process, is told of it.
      if (waitpid(holder, &status, WUNTRACED | __WALL) != holder || !WIFSTOPPED(status)) {
        return 32;
      }
    }
  } else if (!BecameSetuidProgram(holder, program)) {
    return 33;
  }
  // Printed only once the wanted state is reached, and flushed because stdout to a pipe is
  // buffered.
  std::printf("planted %d\n", static_cast<int>(holder));
  std::fflush(stdout);
  // This process must outlive the test's use of the holder, which is traced by it or set to die
  // with it.
  std::this_thread::sleep_for(std::chrono::minutes(10));
  kill(holder, SIGKILL);
  return 0;
}

char ProcessState(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) {
      // For "State:\tT (stopped)" the search starts after the 6 characters of the label and finds
      // 'T'.
      const size_t letter = line.find_first_not_of(" \t", 6);
      return letter == std::string::npos ? 0 : line[letter];
    }
  }
  return 0;
}

uid_t EffectiveUserOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      // The line lists the real user first and the effective one second: "Uid:\t1000\t0\t0\t0"
      // gives 0.
      std::istringstream fields(line.substr(4));
      unsigned long real = 0;
      unsigned long effective = 0;
      if (fields >> real >> effective) return static_cast<uid_t>(effective);
    }
  }
  return static_cast<uid_t>(-1);
}

PlanterPrograms MakePlanterPrograms(const std::string& folder, const std::string& installer) {
  PlanterPrograms programs;
  const auto place = [&](const char* name, const std::string& from, mode_t mode, bool root) {
    const std::string dir = folder + "/" + name;
    // The mode is set explicitly after creation because the umask may have narrowed it.
    std::filesystem::create_directories(dir);
    (void)chmod(dir.c_str(), 0755);
    const std::string path = dir + "/" + std::filesystem::path(from).filename().string();
    std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing);
    // The owner is changed before the mode because chown clears the setuid bit.
    if (root) (void)chown(path.c_str(), 0, 0);
    (void)chmod(path.c_str(), mode);
    return path;
  };
  programs.copy = place("copy", installer, 0755, false);
  programs.setuidRoot = place("setuid", "/bin/sleep", 04755, true);
  struct statvfs volume {};
  programs.setuidRuns =
      statvfs(programs.setuidRoot.c_str(), &volume) == 0 && (volume.f_flag & ST_NOSUID) == 0;
  return programs;
}

PlanterEnd PlanterEndNamed(const std::string& how) {
  if (how == "stopped") return PlanterEnd::kStoppedAs;
  if (how == "traced") return PlanterEnd::kTracedAs;
  return PlanterEnd::kRunsAs;
}

// Looks only at what the planter has printed so far, so the line must be out before this is built.
// From "planted 4711" the number is read at offset 8; without the line pid_ stays 0.
PlantedProcess::PlantedProcess(const ChildProcess& planter) {
  const std::string& output = planter.output();
  const size_t at = output.find("planted ");
  if (at != std::string::npos) pid_ = static_cast<pid_t>(std::stoi(output.substr(at + 8)));
}

PlantedProcess::~PlantedProcess() {
  // The check matters: kill with pid 0 would signal the caller's whole process group.
  if (pid_ > 0) (void)kill(pid_, SIGKILL);
}

bool PlantedProcess::Became(PlanterEnd end) const {
  switch (end) {
    case PlanterEnd::kStoppedAs:
      return ProcessState(pid_) == 'T';
    case PlanterEnd::kTracedAs:
      return ProcessState(pid_) == 't';
    case PlanterEnd::kRunsAs:
      return EffectiveUserOf(pid_) == 0;
  }
  return false;
}

int RemakeSetsUntil(const std::vector<key_t>& keys, const std::string& stopFile,
                    std::chrono::seconds bound, long maxSets) {
  const auto end = std::chrono::steady_clock::now() + bound;
  long made = 0;
  bool announced = false;
  // The stop file and the clock are looked at every 1024 turns only: in
  // between, nothing but the look-ups and the creations, as fast as can be.
  for (unsigned turn = 0; made < maxSets; ++turn) {
    // Turn 0 is checked too, so a stop file that already exists ends the loop before any set is
    // made.
    if (turn % 1024 == 0 &&
        (std::chrono::steady_clock::now() >= end || access(stopFile.c_str(), F_OK) == 0)) {
      break;
    }
    for (key_t key : keys) {
      // With IPC_EXCL semget succeeds only if this call created the set, so `made` counts
      // creations, not look-ups.
      if (::semget(key, 1, IPC_CREAT | IPC_EXCL | 0600) >= 0) ++made;
    }
    if (!announced) {
      std::printf("looping\n");
      std::fflush(stdout);
      announced = true;
    }
  }
  std::printf("made %ld\n", made);
  std::fflush(stdout);
  return 0;
}

SetRemakers::SetRemakers(const std::string& child, int count, const std::string& stopFile,
                         const std::vector<std::string>& args, const ChildOptions& options)
    : stopFile_(stopFile) {
  std::vector<std::string> all = {stopFile};
  all.insert(all.end(), args.begin(), args.end());
  // All processes are started before any is waited for, so that they run side by side.
  for (int index = 0; index < count; ++index) {
    processes_.push_back(StartChild(child, all, options));
  }
  for (const auto& process : processes_) {
    started_ = started_ && process->WaitForOutput("looping", 30'000);
  }
}

SetRemakers::~SetRemakers() { (void)Stop(); }

long SetRemakers::Stop() {
  // Lets the destructor follow an explicit Stop() without waiting for the processes again.
  if (stopped_) return -1;
  stopped_ = true;
  std::ofstream(stopFile_) << "";
  long made = 0;
  // A failure does not end the loop, as every process must still be waited for. Once -1, `made`
  // stays so: 3, a failure and 5 give -1.
  for (const auto& process : processes_) {
    const ChildResult result = process->Wait();
    const size_t at = result.out.find("made ");
    if (result.exitCode != 0 || at == std::string::npos) {
      made = -1;
      continue;
    }
    if (made >= 0) made += std::stol(result.out.substr(at + 5));
  }
  return made;
}

bool EnterIpcNamespaceWithFullTable(int maxSets, std::vector<int>& fillers, std::string& why) {
  fillers.clear();
  // This must come before the limits are written, which would otherwise shrink the table of the
  // namespace the process came from. A later failure does not undo it.
  if (::unshare(CLONE_NEWIPC) != 0) {
    why = std::string("no IPC namespace of its own: ") + std::strerror(errno);
    return false;
  }
  // SEMMSL SEMMNS SEMOPM SEMMNI: only the number of sets changes, and only
  // in this namespace.
  long limits[4] = {};
  {
    std::ifstream in("/proc/sys/kernel/sem");
    if (!(in >> limits[0] >> limits[1] >> limits[2] >> limits[3])) {
      why = "/proc/sys/kernel/sem cannot be read";
      return false;
    }
  }
  {
    std::ofstream out("/proc/sys/kernel/sem");
    out << limits[0] << ' ' << limits[1] << ' ' << limits[2] << ' ' << maxSets << '\n';
    // Forces the write now, so that a refusal by the kernel shows in the stream's state.
    out.flush();
    if (!out) {
      why = "the namespace's table cannot be made smaller";
      return false;
    }
  }
  // One try more than the table takes: with maxSets 4, four sets are made and the fifth must fail
  // with ENOSPC.
  for (int made = 0; made <= maxSets; ++made) {
    const int id = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (id >= 0) {
      fillers.push_back(id);
      continue;
    }
    if (errno == ENOSPC) return true;
    why = std::string("a filling set cannot be made: ") + std::strerror(errno);
    return false;
  }
  why = "the namespace's table takes more sets than it was given";
  return false;
}

}  // namespace velna::testing
