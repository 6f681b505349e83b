#pragma once

// dle_fetch: downloads one URL through the download engine's handle
// interface, printing the engine's intercepts and its progress.
//
//   dle_fetch [options] <url> <folder> <file name>
//     --threads N       preferred number of download threads (default 12)
//     --segment BYTES   segment size (default 2 MiB)
//     --single          one stream without a HEAD request
//     --fixed           no adaptive thread decisions (all threads at once)
//     --quiet           only the final line
//
// Signals: SIGUSR1 pauses the download, SIGUSR2 resumes it, SIGINT and
// SIGTERM stop it (the partial download and its resume file stay).
// Exit status: 0 complete, 1 failed or stopped, 2 bad arguments.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace dle_fetch {

struct Options {
  std::string url;
  std::string folder;
  std::string name;
  uint64_t threads = 12;
  uint64_t segmentSize = 2097152;
  bool singleStream = false;
  bool adaptive = true;
  bool quiet = false;
};

// Parses argv[1..]; false (with a message in `error`) on bad arguments.
bool ParseArguments(const std::vector<std::string>& args, Options& options, std::string& error);

// Runs the download; blocks SIGUSR1, SIGUSR2, SIGINT and SIGTERM in the
// calling thread (and so in the engine's threads) and waits for them.
int Run(const Options& options, FILE* out);

}  // namespace dle_fetch
