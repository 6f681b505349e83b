#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// One run of a privileged tool (the helper tool, or pkexec in front of it):
// the request goes to its standard input, the reply comes from its standard
// output; its standard error goes to /dev/null and none of the caller's
// other descriptors reach it. Every wait is bounded. A tool that is still
// running at the bound is killed where this process may (pkexec still
// waiting for the user); one that already runs as root cannot be stopped
// from here and is left running with its pipes closed (a late reply reaches
// nobody). Either way it is reaped in the background.
namespace elevation {

struct ToolRun {
  bool started = false;   // the program could be started
  bool timedOut = false;  // the bound passed before the tool ended
  int exitCode = -1;      // exit status once ended; -1 for a signal or no end
  std::string output;     // standard output, at most the cap
};

// Starts `program` with `arguments`, writes `input` and closes the tool's
// input, then reads its output until it ends or `timeoutMillis` passes
// (-1: without limit). At most `maxOutput` bytes are kept. Blocks.
ToolRun RunToolWithInput(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input, long long timeoutMillis,
                         size_t maxOutput = 1 << 16);

// Waits for the end of the child `pid` on a thread of its own, so that a
// program nobody waits for does not linger as a zombie.
void ReapInBackground(pid_t pid);

}  // namespace elevation
