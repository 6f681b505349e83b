#pragma once

#include <string>
#include <vector>

// Runs a helper program (mksquashfs, squashfuse, mount, ...) with a time
// limit. The program gets no standard input; its standard output and error go
// to one private pipe that only this call reads (or to /dev/null), and the
// caller's other descriptors are closed in the child.
namespace velna::diskimage {

struct ToolResult {
  bool started = false;   // the program could be started
  bool timedOut = false;  // killed (SIGKILL) at the time limit
  int exitCode = -1;      // exit status, or -1 when a signal ended it
  std::string output;     // standard output and error (when captured)
};

// Blocks until the program ends or `timeoutMillis` have passed. With
// `captureOutput` at most `maxOutput` bytes of output are kept (the rest is
// read and dropped so the program never blocks on a full pipe).
ToolResult RunTool(const std::string& program, const std::vector<std::string>& arguments,
                   int timeoutMillis, bool captureOutput, size_t maxOutput = 1 << 20);

// True when the run started, ended by itself within the limit and exited 0.
inline bool Succeeded(const ToolResult& result) {
  return result.started && !result.timedOut && result.exitCode == 0;
}

}  // namespace velna::diskimage
