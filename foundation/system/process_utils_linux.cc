/*
 * Starts, finds and kills processes through posix_spawn, fork and /proc, and hands web addresses
 * to a helper program. Ordinary launches go through Spawn, while a launch as the console user
 * forks by hand, because groups and ids have to change between fork and exec. A started child is
 * collected either by the calling thread or by a detached one, so it does not stay behind as a
 * zombie. Killing walks /proc, resolves a pid to its path and applies the name, prefix and owner
 * filters in turn. The opener's name is the only state kept between calls, and a mutex guards it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/console_user.h"
#include "foundation/system/process_utils.h"

extern char** environ;

namespace VORERaruz {
namespace {

constexpr char kComponent[] = "ProcessUtils";

std::mutex gOpenerMutex;
std::string gOpener = "xdg-open";

// argv or envp for exec: pointers into `strings`, ending in null.
std::vector<char*> PointerArray(std::vector<std::string>& strings) {
  // The pointers lead into the buffers of `strings`, so the caller has to keep that vector alive
  // and unchanged until the exec or spawn call is done. Two strings give three entries, the last
  // one null.
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

void LogLaunch(const std::string& path, const std::vector<std::string>& arguments,
               void* logger) {
  UtilLogTo(logger, 20, kComponent, "Launch Process at path %s", path.c_str());
  for (size_t i = 0; i < arguments.size(); ++i) {
    UtilLogTo(logger, 20, kComponent, "Launch Process With Arg %d : %s", static_cast<int>(i),
              arguments[i].c_str());
  }
  UtilLogTo(logger, 30, kComponent, "Launch Process With Task ");
}

// Blocks until `pid` ends; its exit status, or the signal number that ended
// it.
unsigned long WaitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handler that interrupts the wait only restarts it. Any other error, such as a pid
    // that is not a child, gives the largest unsigned long instead of a status.
    if (errno != EINTR) return static_cast<unsigned long>(-1);
  }
  // A program that calls exit(3) gives 3; one ended by SIGKILL gives 9.
  if (WIFEXITED(status)) return static_cast<unsigned long>(WEXITSTATUS(status));
  return static_cast<unsigned long>(WTERMSIG(status));
}

// A child that nobody waits for is reaped here, so it does not linger as a
// zombie.
void ReapInBackground(pid_t pid) {
  // The pid is captured by value because the detached thread outlives this call.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Takes over the waiting for `pid`: after this call nobody else may wait for it, since its status
// can be collected only once. `exitCode` is touched only on the waiting branch.
void Finish(pid_t pid, bool waitForExit, unsigned long& exitCode, bool bringToFront,
            void* logger) {
  if (bringToFront) {
    UtilLogTo(logger, 30, kComponent,
              "Bring to front is not available on this platform; PID %d left as it is",
              static_cast<int>(pid));
  }
  if (waitForExit) {
    exitCode = WaitForExit(pid);
  } else {
    ReapInBackground(pid);
  }
}

bool ProgramExists(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

// What the de-elevated child reports through its pipe before it dies.
struct ChildFailure {
  int stage;  // 1: dropping to the user, 2: exec
  // The errno value from the child, sent along because the parent's own errno knows nothing of it.
  int error;
};

// Starts `path` with `arguments` (and the spawn `attributes`, when given);
// false, logged, when it does not exist or cannot start.
bool Spawn(const std::string& path, const std::vector<std::string>& arguments,
           const posix_spawnattr_t* attributes, void* logger, pid_t& pid) {
  // The check comes before LogLaunch, so a missing program leaves no launch lines in the log.
  if (!ProgramExists(path)) return false;
  LogLaunch(path, arguments, logger);
  // By convention argv[0] is the program itself, so arguments[0] arrives as argv[1].
  std::vector<std::string> strings = {path};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = PointerArray(strings);
  // posix_spawn returns the error number itself rather than setting errno, hence strerror(error).
  // Null `attributes` mean the default behaviour.
  const int error = posix_spawn(&pid, path.c_str(), nullptr, attributes, argv.data(), environ);
  if (error != 0) {
    UtilLogTo(logger, 50, kComponent, "launchedTaskWithLaunchPath failed with exception : %s",
              strerror(error));
    return false;
  }
  return true;
}

}  // namespace

bool ProcessUtils::LaunchProcess(const std::string& path,
                                 const std::vector<std::string>& arguments,
                                 unsigned long& /*ignoredOut*/, bool waitForExit,
                                 unsigned long& exitCode, bool bringToFront,
                                 const int& /*ignoredIn*/, void* logger) {
  pid_t pid = -1;
  if (!Spawn(path, arguments, nullptr, logger, pid)) return false;
  Finish(pid, waitForExit, exitCode, bringToFront, logger);
  return true;
}

bool ProcessUtils::LaunchProcessInOwnSession(const std::string& path,
                                             const std::vector<std::string>& arguments,
                                             void* logger) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The new session is created in the child before the program runs, so there is no moment at
  // which it still belongs to the caller's session.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const bool started = Spawn(path, arguments, &attributes, logger, pid);
  posix_spawnattr_destroy(&attributes);
  if (!started) return false;
  ReapInBackground(pid);
  return true;
}

bool ProcessUtils::LaunchProcessDeElevated(const std::string& path,
                                           const std::vector<std::string>& arguments,
                                           unsigned long& ignoredOut, bool waitForExit,
                                           unsigned long& exitCode, bool bringToFront,
                                           void* logger) {
  UtilLogTo(logger, 30, kComponent, "Launching process in de elevated mode %s", path.c_str());
  ConsoleUserInfo user;
  // The name "loginwindow" is treated like having no console user: nothing is started.
  if (!GetConsoleUser(user) || user.name == "loginwindow") return false;
  const int ignoredIn = 0;
  // Only a root caller with a non-root console user needs the fork below. In the other cases there
  // is either no right to switch or nothing to drop, so the ordinary launch is used, with a log
  // line when the two uids differ.
  if (geteuid() != 0 || user.uid == 0) {
    if (user.uid != geteuid()) {
      UtilLogTo(logger, 40, kComponent, "Can not change the effective user ID of process.");
    }
    bool launched = LaunchProcess(path, arguments, ignoredOut, waitForExit, exitCode,
                                  bringToFront, ignoredIn, logger);
    if (!launched) UtilLogTo(logger, 50, kComponent, "Launching the Process failed.");
    return launched;
  }
  if (!ProgramExists(path)) {
    UtilLogTo(logger, 50, kComponent, "Launching the Process failed.");
    return false;
  }
  LogLaunch(path, arguments, logger);

  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  int groupCount = 64;
  std::vector<gid_t> groups(static_cast<size_t>(groupCount));
  // On a short buffer getgrouplist fails and stores the needed count in `groupCount`. With 70
  // groups the first call fails and sets 70, the buffer grows to 86, and the second call succeeds
  // and sets 70 again, to which the vector is then cut.
  while (getgrouplist(user.name.c_str(), user.gid, groups.data(), &groupCount) < 0) {
    groups.resize(static_cast<size_t>(groupCount) + 16);
    groupCount = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(groupCount));
  std::vector<std::string> argStrings = {path};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = PointerArray(argStrings);
  std::vector<std::string> envStrings;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    // The prefix includes the equals sign, so "HOME=/root" is dropped but "HOMEPAGE=x" is kept.
    // The old entries have to go, or the child would hold two values for one name and might read
    // the caller's.
    if (text.rfind("HOME=", 0) == 0 || text.rfind("USER=", 0) == 0 ||
        text.rfind("LOGNAME=", 0) == 0) {
      continue;
    }
    envStrings.push_back(text);
  }
  envStrings.push_back("HOME=" + user.home);
  envStrings.push_back("USER=" + user.name);
  envStrings.push_back("LOGNAME=" + user.name);
  std::vector<char*> envp = PointerArray(envStrings);

  int pipeFds[2];
  // The pipe tells the parent whether exec worked. Close-on-exec makes a successful exec close the
  // child's write end, which the parent sees as end of file. Setting the flag in pipe2 itself also
  // keeps a program started at that moment by another thread from inheriting the pipe and holding
  // it open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    UtilLogTo(logger, 50, kComponent, "launchedTaskWithLaunchPath failed with exception : %s",
              strerror(errno));
    UtilLogTo(logger, 50, kComponent, "Launching the Process failed.");
    return false;
  }
  velna::ScopedFd readEnd(pipeFds[0]);
  velna::ScopedFd writeEnd(pipeFds[1]);
  const uid_t uid = user.uid;
  const gid_t gid = user.gid;
  pid_t pid = fork();
  if (pid == 0) {
    ChildFailure failure{1, 0};
    // The order matters: groups first, then gid, then uid, because once the uid is dropped the
    // process may no longer change its groups. Setting real, effective and saved ids together
    // leaves no root id to return to, and the final checks confirm the change.
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0 || geteuid() != uid || getuid() != uid) {
      failure.error = errno;
    } else {
      // execve returns only when it fails, so the next line is reached only in that case.
      execve(path.c_str(), argv.data(), envp.data());
      failure = {2, errno};
    }
    ssize_t ignored = write(writeEnd.get(), &failure, sizeof failure);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  if (pid < 0) {
    UtilLogTo(logger, 50, kComponent, "launchedTaskWithLaunchPath failed with exception : %s",
              strerror(errno));
    UtilLogTo(logger, 50, kComponent, "Launching the Process failed.");
    return false;
  }
  // The parent has to close its own write end before reading; otherwise the read would never see
  // end of file after a successful exec.
  writeEnd.reset();
  ChildFailure failure{0, 0};
  ssize_t got;
  do {
    got = read(readEnd.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  // A full record means the child failed before running the program; end of file gives 0 bytes and
  // counts as started. The failed child is collected here, because Finish is not reached.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    WaitForExit(pid);
    if (failure.stage == 1) {
      UtilLogTo(logger, 40, kComponent, "Can not change the effective user ID of process.");
    } else {
      UtilLogTo(logger, 50, kComponent, "launchedTaskWithLaunchPath failed with exception : %s",
                strerror(failure.error));
    }
    UtilLogTo(logger, 50, kComponent, "Launching the Process failed.");
    return false;
  }
  Finish(pid, waitForExit, exitCode, bringToFront, logger);
  return true;
}

bool getProcessNameFromPID(int pid, std::string& out) {
  out.clear();
  if (pid <= 0) return false;
  std::string base = "/proc/" + std::to_string(pid);
  std::string buffer(4096, '\0');
  ssize_t length = readlink((base + "/exe").c_str(), buffer.data(), buffer.size() - 1);
  if (length > 0) {
    // readlink adds no terminating zero, so the returned length decides where the path ends.
    buffer.resize(static_cast<size_t>(length));
    // Linux appends this suffix once the executable has been unlinked. Cutting it turns "/opt/app
    // (deleted)" back into "/opt/app", so a program replaced on disk while running still matches
    // by name.
    const std::string deleted = " (deleted)";
    if (buffer.size() > deleted.size() &&
        buffer.compare(buffer.size() - deleted.size(), deleted.size(), deleted) == 0) {
      buffer.resize(buffer.size() - deleted.size());
    }
    out = buffer;
    return true;
  }
  std::ifstream cmdline(base + "/cmdline", std::ios::binary);
  std::string first;
  // The arguments in cmdline are separated by zero bytes, so this reads argv[0]. Kernel threads
  // have an empty command line and end here with false.
  if (!std::getline(cmdline, first, '\0') || first.empty()) return false;
  out = first;
  return true;
}

namespace {

// The account name of the effective user of `pid`, or "" when it has none.
std::string OwnerOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    // The line lists the real, effective, saved and filesystem uid in that order; "Uid: 1000 0 0
    // 0" therefore yields 0 as the effective one.
    if (!(fields >> real >> effective)) return "";
    struct passwd entry {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(static_cast<uid_t>(effective), &entry, buffer.data(), buffer.size(),
                   &result) != 0 ||
        !result) {
      return "";
    }
    // pw_name points into `buffer`, and the returned string copies it before the buffer is freed.
    return entry.pw_name;
  }
  return "";
}

}  // namespace

int ProcessUtils::KillAllProcessInstancesEx(const std::string& name, std::string& failedName,
                                            const std::string& pathPrefix, bool matchByPathOnly,
                                            const std::string& ownerName, void* /*logger*/) {
  if (matchByPathOnly && pathPrefix.empty()) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return -1;
  const pid_t self = getpid();
  int killed = 0;
  bool failed = false;
  while (struct dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    long value = strtol(entry->d_name, &end, 10);
    // Skips entries that are not processes: for "meminfo" strtol stops at the first letter and
    // *end is not zero.
    if (*end != '\0' || value <= 0 || value > INT32_MAX) continue;
    int pid = static_cast<int>(value);
    if (pid == self) continue;
    std::string path;
    if (!getProcessNameFromPID(pid, path)) continue;
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is the
    // file name.
    std::string fileName = path.substr(path.find_last_of('/') + 1);
    if (!matchByPathOnly && fileName != name) continue;
    // This is a plain text comparison: "/opt/app" also matches "/opt/apple/run", so a caller who
    // means a folder passes it with a trailing slash.
    if (!pathPrefix.empty() && path.compare(0, pathPrefix.size(), pathPrefix) != 0) continue;
    if (!ownerName.empty() && OwnerOf(pid) != ownerName) continue;
    // A failed kill does not stop the walk; the remaining matches are still tried, and
    // `failedName` ends up naming the last failure.
    if (kill(pid, SIGKILL) != 0 && errno != ESRCH) {
      failed = true;
      failedName = fileName;
    }
    ++killed;
  }
  return failed ? -1 : killed;
}

void ProcessUtils::KillAllProcessInstances(const std::string& name,
                                           const std::string& pathPrefix, bool matchByPathOnly,
                                           const std::string& ownerName, void* logger) {
  std::string failedName;
  (void)KillAllProcessInstancesEx(name, failedName, pathPrefix, matchByPathOnly, ownerName,
                                  logger);
}

void ProcessUtils::SetURLOpener(const std::string& program) {
  std::lock_guard<std::mutex> lock(gOpenerMutex);
  gOpener = program.empty() ? "xdg-open" : program;
}

bool ProcessUtils::OpenURL(const std::string& url, bool addTrackingQuery) {
  if (url.empty()) return false;
  std::string target = url;
  if (addTrackingQuery) {
    size_t question = target.find('?');
    // Three cases: "a" gets "?", "a?x=1" gets "&", and "a?" gets no separator because its question
    // mark is already last.
    if (question == std::string::npos) {
      target += "?";
    } else if (question != target.size() - 1) {
      target += "&";
    }
    target += "mv=product&mv2=zepc";
  }
  // Only this copy is lowercased for the comparison; `target` keeps its spelling. Without a colon
  // the whole text becomes the scheme and the "://" test fails.
  std::string scheme = target.substr(0, target.find(':'));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if ((scheme != "http" && scheme != "https") || target.compare(scheme.size(), 3, "://") != 0) {
    return false;
  }
  std::string opener;
  {
    // The name is copied under the lock and used after it, so a slow opener does not hold up
    // SetURLOpener.
    std::lock_guard<std::mutex> lock(gOpenerMutex);
    opener = gOpener;
  }
  std::vector<std::string> strings = {opener, target};
  std::vector<char*> argv = PointerArray(strings);
  pid_t pid = -1;
  // The URL travels as one argv entry with no shell between, so characters such as "&" reach the
  // opener unchanged.
  if (posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  // xdg-open hands the URL to the browser and ends; its status says whether
  // that worked. An opener that takes longer is left running.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG returns 0 while the opener is still running, which leads to another 10 ms pause
    // until the deadline.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ReapInBackground(pid);
  return true;
}

}  // namespace VORERaruz
