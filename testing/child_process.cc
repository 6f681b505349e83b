/*
 * Runs programs as child processes and collects their output, exit status and signal. A test
 * binary can also start itself: StartChild passes the procedure's name behind a flag, and
 * RunChildProcedureIfRequested in the new process finds it in the table filled at static
 * initialisation. The constructor prepares user, environment and arguments before the fork. From
 * then on Pump does all reading from the pipes, for WaitForOutput as well as Wait, and Wait
 * normally reads both to their end before it reaps the child.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velna::testing {
namespace {

// A static inside the function is built at first use, so registrations from other source files
// find the table whatever the order of static initialisation.
std::map<std::string, ChildProcedure>& Procedures() {
  static std::map<std::string, ChildProcedure> procedures;
  return procedures;
}

const char kChildFlag[] = "--velna-child=";

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Looked up before fork: getpwnam is not safe between fork and exec.
struct DropTarget {
  bool wanted = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::vector<gid_t> groups;
};

DropTarget LookUpUser(const std::string& name) {
  DropTarget target;
  if (name.empty()) return target;
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  // An unknown name can return 0 with a null result, so both are checked.
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) {
    throw std::runtime_error("no such user: " + name);
  }
  target.wanted = true;
  target.uid = entry.pw_uid;
  target.gid = entry.pw_gid;
  target.name = name;
  target.home = entry.pw_dir;
  // The supplementary groups, looked up here: initgroups after fork can
  // deadlock in a multi-threaded parent (it allocates and loads NSS modules).
  int count = 64;
  target.groups.resize(count);
  // When the list is too small, the call returns -1 and sets count to the number needed: with 70
  // groups the first call fails at 64 and the second fits.
  while (getgrouplist(name.c_str(), target.gid, target.groups.data(), &count) < 0) {
    target.groups.resize(count);
  }
  target.groups.resize(count);
  return target;
}

}  // namespace

bool RegisterChildProcedure(const std::string& name, ChildProcedure procedure) {
  Procedures()[name] = std::move(procedure);
  return true;
}

bool RunChildProcedureIfRequested(int argc, char** argv, int* exitCode) {
  if (argc < 2 || std::strncmp(argv[1], kChildFlag, sizeof kChildFlag - 1) != 0) {
    return false;
  }
  // sizeof counts the terminator, hence the -1: "--velna-child=Echo" leaves "Echo".
  std::string name = argv[1] + sizeof kChildFlag - 1;
  auto it = Procedures().find(name);
  if (it == Procedures().end()) {
    fprintf(stderr, "unknown child procedure: %s\n", name.c_str());
    *exitCode = 127;
    // True although nothing ran, so the caller exits with 127 and does not go on to the tests.
    return true;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  *exitCode = it->second(args);
  return true;
}

std::string SelfExecutable() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  buffer[n] = '\0';
  return buffer;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options) {
  DropTarget drop = LookUpUser(options.runAsUser);

  std::vector<std::string> envStrings;
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) envMap[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) envMap[k] = v;
  // Set last, so the target user's values win over both the parent's and options.env.
  if (drop.wanted) {
    envMap["HOME"] = drop.home;
    envMap["USER"] = drop.name;
    envMap["LOGNAME"] = drop.name;
  }
  for (const auto& [k, v] : envMap) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into envStrings, which must be complete by now: a later push_back could
  // move the strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int inPipe[2], outPipe[2], errPipe[2];
  // O_CLOEXEC drops the child's extra pipe ends at exec; dup2 makes copies without the flag. A
  // child that kept inPipe[1] would never see the end of its own input.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (drop.wanted) {
      // The uid goes last: once root is given up, the groups can no longer be changed.
      if (setgroups(drop.groups.size(), drop.groups.data()) != 0 || setgid(drop.gid) != 0 ||
          setuid(drop.uid) != 0) {
        _exit(126);
      }
    }
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and the unflushed buffers
    // inherited from the parent.
    _exit(127);
  }
  close(inPipe[0]);
  // While the parent held a write end, its reads would never reach end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (!options.input.empty()) {
    // Small inputs only: the pipe buffer holds them without a reader thread.
    ssize_t ignored = write(inPipe[1], options.input.data(), options.input.size());
    (void)ignored;
  }
  close(inPipe[1]);
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void ChildProcess::Kill(int signal) {
  // After reaping, the system may give the pid to another process.
  if (!reaped_ && pid_ > 0) ::kill(pid_, signal);
}

void ChildProcess::Pump(int timeoutMillis) {
  struct pollfd fds[2];
  int count = 0;
  if (outFd_ >= 0) fds[count++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[count++] = {errFd_, POLLIN, 0};
  if (count == 0) return;
  int ready = poll(fds, count, timeoutMillis);
  if (ready <= 0) return;
  for (int i = 0; i < count; ++i) {
    // A hang-up also leads to a read, which returns the remaining data and at last the 0 that
    // closes the pipe.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[65536];
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    bool isOut = fds[i].fd == outFd_;
    if (n > 0) {
      (isOut ? out_ : err_).append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
      close(fds[i].fd);
      (isOut ? outFd_ : errFd_) = -1;
    }
  }
}

bool ChildProcess::WaitForOutput(const std::string& text, int timeoutMillis) {
  int64_t deadline = NowMillis() + timeoutMillis;
  while (out_.find(text) == std::string::npos) {
    int64_t left = deadline - NowMillis();
    if (left <= 0 || outFd_ < 0) return out_.find(text) != std::string::npos;
    Pump(static_cast<int>(left));
  }
  return true;
}

ChildResult ChildProcess::Wait(int timeoutMillis) {
  if (reaped_) return result_;
  int64_t deadline = NowMillis() + timeoutMillis;
  bool killed = false;
  // Reading comes before waitpid, since a child blocked on a full pipe would never exit.
  while (outFd_ >= 0 || errFd_ >= 0) {
    int64_t left = deadline - NowMillis();
    if (left <= 0) {
      if (killed) break;
      ::kill(pid_, SIGKILL);
      killed = true;
      // Five more seconds for the pipes to close after the kill; a grandchild that inherited them
      // may hold them open, and then the loop gives up.
      deadline = NowMillis() + 5000;
      continue;
    }
    Pump(static_cast<int>(std::min<int64_t>(left, 1000)));
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  result_.out = out_;
  result_.err = err_;
  if (WIFEXITED(status)) {
    result_.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
  return result_;
}

std::unique_ptr<ChildProcess> StartChild(const std::string& name,
                                         const std::vector<std::string>& args,
                                         const ChildOptions& options) {
  std::vector<std::string> all{std::string(kChildFlag) + name};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(SelfExecutable(), all, options);
}

ChildResult RunChild(const std::string& name, const std::vector<std::string>& args,
                     const ChildOptions& options, int timeoutMillis) {
  return StartChild(name, args, options)->Wait(timeoutMillis);
}

ChildResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                       const ChildOptions& options, int timeoutMillis) {
  ChildProcess child(program, args, options);
  return child.Wait(timeoutMillis);
}

}  // namespace velna::testing
