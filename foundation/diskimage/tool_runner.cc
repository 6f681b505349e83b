/*
 * Starts a program with posix_spawn, collects its output if asked, and waits for it against one
 * deadline. RunTool prepares the child's descriptors and signals, drains the pipe, then passes the
 * process to Reap, which fills in timedOut and exitCode. A result returned before the start keeps
 * its defaults, so Succeeded is false for it.
 */
#include "foundation/diskimage/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/base/scoped_fd.h"

extern char** environ;

namespace velna::diskimage {
namespace {

// The monotonic clock keeps a change of the system time from stretching or cutting the limit.
int64_t NowMillis() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// Waits for `pid` until `deadline`; kills it when the deadline passes.
void Reap(pid_t pid, int64_t deadline, ToolResult& result) {
  int status = 0;
  while (true) {
    // Polls every 5 ms instead of blocking, so that the deadline can be checked between attempts.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return;
    if (NowMillis() >= deadline) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      // The killed child still has to be collected, or it would stay behind as a zombie. If it
      // exited just before the signal, exitCode may be 0, but timedOut stays true.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    struct timespec pause = {0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ToolResult RunTool(const std::string& program, const std::vector<std::string>& arguments,
                   int timeoutMillis, bool captureOutput, size_t maxOutput) {
  ToolResult result;
  int pipeFds[2] = {-1, -1};
  if (captureOutput && pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  velna::ScopedFd readEnd(pipeFds[0]);
  velna::ScopedFd writeEnd(pipeFds[1]);

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  if (captureOutput) {
    posix_spawn_file_actions_adddup2(&files.actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&files.actions, writeEnd.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files.actions, 1, 2);
  }
  // Nothing else of ours reaches the program (a FUSE daemon would keep it
  // open for as long as the image stays attached).
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);

  // The pointers borrow the caller's strings, which outlive the spawn call. posix_spawn does not
  // search PATH, so `program` must be a path.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored and blocked signals survive exec, so SIGPIPE is put back to its default and the mask
  // emptied for the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int spawned =
      posix_spawn(&pid, program.c_str(), &files.actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return result;
  result.started = true;
  // While this process holds a write end, read would never report the end of output.
  writeEnd.reset();

  int64_t deadline = NowMillis() + timeoutMillis;
  if (captureOutput) {
    char buffer[4096];
    while (true) {
      int64_t left = deadline - NowMillis();
      if (left <= 0) break;
      struct pollfd entry = {readEnd.get(), POLLIN, 0};
      int ready = poll(&entry, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      ssize_t got = read(readEnd.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // end of output: every writer closed its end
      // With maxOutput 10 and 8 bytes kept, a read of 5 adds 2. The inner min keeps the
      // subtraction from wrapping below zero.
      size_t room = maxOutput - std::min(maxOutput, result.output.size());
      result.output.append(buffer, std::min(room, static_cast<size_t>(got)));
    }
  }
  // The deadline is shared, so time spent reading output counts against the limit.
  Reap(pid, deadline, result);
  return result;
}

}  // namespace velna::diskimage
