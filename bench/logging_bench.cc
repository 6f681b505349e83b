// Lines per second of the log file target: one process, then two processes
// sharing one file through its lock. Each line is formatted, masked, written
// and flushed as in production.
//
// Usage: logging_bench [lines per process]   (default 500000)

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/logging/log_target_default.h"
#include "foundation/logging/logger.h"
#include "foundation/logging/logging_core.h"

namespace {

constexpr char kIdentifier[] = "Bench_Logs";

// Registers a target on folder/bench.log, logs `lines` lines, unregisters.
bool WriteLines(const std::string& folder, long lines) {
  zizi::LogTargetDefault target(kIdentifier);
  if (!target.setLogFile("bench.log", folder.c_str())) return false;
  auto& core = zizi::LoggingCore::getInstance();
  if (!core.registerTarget(&target)) return false;
  zizi::Logger logger(kIdentifier, zizi::LoggingCore::generateSessionId().c_str(),
                      "Bootstrapper", "", "BenchComponent");
  for (long i = 0; i < lines; ++i) {
    logger.info("Download segment %ld of package %s finished in %d ms", i, "VorellaCore", 42);
  }
  return core.unregisterTarget(&target);
}

// For scale: a bare loop that takes a System V semaphore, writes one line of
// the same length with one write(2) and gives the semaphore back.
double BareLinesPerSecond(const std::string& folder, long lines) {
  const int id = semget(IPC_PRIVATE, 1, 0600);
  if (id < 0) return 0;
  union {
    int val;
  } value;
  value.val = 1;
  semctl(id, 0, SETVAL, value);
  const int fd = open((folder + "/bare.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string line(160, 'x');
  line.back() = '\n';
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < lines; ++i) {
    sembuf take{0, -1, SEM_UNDO};
    semop(id, &take, 1);
    if (write(fd, line.data(), line.size()) < 0) break;
    sembuf give{0, 1, SEM_UNDO};
    semop(id, &give, 1);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  semctl(id, 0, IPC_RMID);
  return lines / seconds;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 500000;
  char pattern[] = "/tmp/velna-logbench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string root = pattern;
  // Keeps the console user's log folder (looked at for marker files) in here.
  setenv("VELNA_SANDBOX_ROOT", root.c_str(), 1);

  const std::string single = root + "/one";
  const std::string shared = root + "/two";
  std::filesystem::create_directories(single);
  std::filesystem::create_directories(shared);

  std::printf("bare loop:     %.0f lines/s (semaphore + one write, for scale)\n",
              BareLinesPerSecond(single, lines));
  auto start = std::chrono::steady_clock::now();
  if (!WriteLines(single, lines)) return 2;
  const double one = Seconds(start);
  std::printf("one process:   %ld lines in %.3f s = %.0f lines/s\n", lines, one, lines / one);

  start = std::chrono::steady_clock::now();
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    if (child == 0) _exit(WriteLines(shared, lines) ? 0 : 1);
  }
  bool ok = true;
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double two = Seconds(start);
  std::printf("two processes: %ld lines in %.3f s = %.0f lines/s (shared file)\n", 2 * lines,
              two, 2 * lines / two);

  std::filesystem::remove_all(root);
  return ok ? 0 : 3;
}
