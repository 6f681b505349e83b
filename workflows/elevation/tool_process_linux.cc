/*
 * Runs a program with pipes on its standard input and output and collects its reply. One deadline,
 * fixed right after the start, covers writing the input, reading the output and waiting for the
 * exit, in that order. The helpers for writing and reading report whether they finished; a failed
 * write is ignored, while a read that runs out of time leads to the kill and to a background
 * thread that reaps the child.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "foundation/base/scoped_fd.h"
#include "workflows/elevation/tool_process.h"

extern char** environ;

namespace elevation {
namespace {

// The monotonic clock keeps a change of the system time from stretching or cutting a deadline. 2 s
// and 500,000,000 ns give 2500.
long long NowMillis() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds left until `deadline` for poll(); -1 without a deadline.
int Left(long long deadline) {
  if (deadline < 0) return -1;
  long long left = deadline - NowMillis();
  if (left <= 0) return 0;
  // The cap keeps the value within int; a longer wait is made of several polls.
  return left > 60000 ? 60000 : static_cast<int>(left);
}

bool Expired(long long deadline) { return deadline >= 0 && NowMillis() >= deadline; }

// Owns the two spawn objects so that each early return destroys them. Copying is disabled because
// a copy would destroy them a second time.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&files_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&files_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t files_;
  posix_spawnattr_t attributes_;
};

bool WriteAll(int fd, const std::string& input, long long deadline) {
  size_t done = 0;
  while (done < input.size()) {
    struct pollfd entry = {fd, POLLOUT, 0};
    int ready = poll(&entry, 1, Left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t put = write(fd, input.data() + done, input.size() - done);
    // The descriptor is non-blocking, so a write can still find the pipe full after poll; it waits
    // again. Partial writes advance `done`.
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Reads until end of output; false when the deadline passed first.
bool ReadAll(int fd, std::string& output, size_t cap, long long deadline) {
  char buffer[4096];
  while (true) {
    struct pollfd entry = {fd, POLLIN, 0};
    int ready = poll(&entry, 1, Left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // A poll that returns 0 may only be the end of a slice: with 90 s left it waits 60 s, comes
      // back here and waits the rest.
      if (Expired(deadline)) return false;
      continue;
    }
    if (ready < 0) return true;
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return true;
    // Output beyond the cap is still read and dropped, so the tool does not block on a full pipe.
    // With a cap of 65536 and 65000 bytes held, a read of 4096 keeps 536.
    size_t room = cap > output.size() ? cap - output.size() : 0;
    output.append(buffer, std::min(room, static_cast<size_t>(got)));
  }
}

}  // namespace

void ReapInBackground(pid_t pid) {
  // The pid is captured by value because the detached thread outlives this call.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

ToolRun RunToolWithInput(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input, long long timeoutMillis, size_t maxOutput) {
  ToolRun run;
  // A tool that closes its input early must not end this process.
  signal(SIGPIPE, SIG_IGN);
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of other programs started meanwhile; the copies that
  // dup2 makes on 0 and 1 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return run;
  velna::ScopedFd inRead(in[0]);
  velna::ScopedFd inWrite(in[1]);
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  velna::ScopedFd outRead(out[0]);
  velna::ScopedFd outWrite(out[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.files_, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.files_, outWrite.get(), 1);
  posix_spawn_file_actions_addopen(&setup.files_, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order added, so this must follow the dup2 calls that still need the
  // pipe descriptors.
  posix_spawn_file_actions_addclosefrom_np(&setup.files_, 3);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An ignored signal stays ignored across exec, so the child gets the default for SIGPIPE back.
  posix_spawnattr_setsigdefault(&setup.attributes_, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attributes_, &none);
  posix_spawnattr_setflags(&setup.attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &setup.files_, &setup.attributes_, argv.data(),
                  environ) != 0) {
    return run;
  }
  run.started = true;
  inRead.reset();
  // While this process held a write end, reading would never reach the end of output.
  outWrite.reset();
  const long long deadline = timeoutMillis < 0 ? -1 : NowMillis() + timeoutMillis;
  (void)fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  // A tool that stops reading early answers on its output all the same.
  (void)WriteAll(inWrite.get(), input, deadline);
  inWrite.reset();
  bool ended = ReadAll(outRead.get(), run.output, maxOutput, deadline);
  outRead.reset();
  // The end of output is not yet the end of the process, so the exit is polled every 5 ms until
  // the deadline.
  while (ended) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return run;
    }
    // No status can be had for this child; exitCode stays -1 and timedOut false.
    if (done < 0 && errno != EINTR) return run;
    if (Expired(deadline)) break;
    struct timespec pause = {0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  run.timedOut = true;
  // Still waiting for the user's authorisation, pkexec runs with this
  // user's real uid and stops here; once it runs as root it cannot be
  // stopped from here and is left to end by itself.
  (void)kill(pid, SIGKILL);
  ReapInBackground(pid);
  return run;
}

}  // namespace elevation
