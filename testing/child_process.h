#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velna::testing {

// Child procedures: a test binary can run one of its own registered functions
// in a fresh process. The test main looks for "--velna-child=<name>" before
// GoogleTest starts, runs the procedure with the remaining arguments and
// exits with its result.
using ChildProcedure = std::function<int(const std::vector<std::string>& args)>;

// Registers a procedure at static-initialisation time; use VELNA_TEST_CHILD.
bool RegisterChildProcedure(const std::string& name, ChildProcedure procedure);

// Called by the test main: when argv names a child procedure, runs it and
// returns true with its exit code in `exitCode`.
bool RunChildProcedureIfRequested(int argc, char** argv, int* exitCode);

// Defines a child procedure: VELNA_TEST_CHILD(Echo) { ... return 0; }
// `args` holds the arguments after the procedure's name.
#define VELNA_TEST_CHILD(name)                                            \
  static int VelnaChild_##name(const std::vector<std::string>& args);     \
  static const bool velna_child_registered_##name =                       \
      ::velna::testing::RegisterChildProcedure(#name, VelnaChild_##name); \
  static int VelnaChild_##name([[maybe_unused]] const std::vector<std::string>& args)

struct ChildOptions {
  // Extra environment variables (added to, or replacing, the parent's).
  std::map<std::string, std::string> env;
  // Text written to the child's standard input, which is then closed.
  std::string input;
  // When non-empty, the child drops to this user (groups, gid, uid) before
  // exec. Needs root.
  std::string runAsUser;
};

struct ChildResult {
  int exitCode = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;     // the signal that ended the child, or 0
  std::string out;    // standard output
  std::string err;    // standard error
};

// A running child process with its standard output and error captured.
class ChildProcess {
 public:
  // Starts `program` with `args` (argv[1..]).
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const ChildOptions& options = {});
  ~ChildProcess();  // kills and reaps a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the end of the child (at most `timeoutMillis`, then SIGKILL)
  // and returns its status and output.
  ChildResult Wait(int timeoutMillis = 60'000);

  // Sends a signal to the child.
  void Kill(int signal);

  // Reads the child's standard output until `text` has appeared (or the
  // time-out passed); true when it appeared. Output read here is also part of
  // the result of Wait().
  bool WaitForOutput(const std::string& text, int timeoutMillis = 10'000);

  // The standard output read so far (by WaitForOutput or Wait).
  const std::string& output() const { return out_; }

 private:
  void Pump(int timeoutMillis);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
  ChildResult result_;
};

// The path of the running test binary.
std::string SelfExecutable();

// Starts this test binary as a child running the procedure `name`.
std::unique_ptr<ChildProcess> StartChild(const std::string& name,
                                         const std::vector<std::string>& args = {},
                                         const ChildOptions& options = {});

// Runs the procedure `name` in a child of this test binary and waits for it.
ChildResult RunChild(const std::string& name, const std::vector<std::string>& args = {},
                     const ChildOptions& options = {}, int timeoutMillis = 60'000);

// Runs any program and waits for it.
ChildResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                       const ChildOptions& options = {}, int timeoutMillis = 60'000);

}  // namespace velna::testing
