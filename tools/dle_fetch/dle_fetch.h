#pragma once

// dle_fetch: downloads one URL through the download engine's handle
// interface, printing the engine's intercepts and its progress.
//
//   dle_fetch [options] <url> <folder> <file name>
//     --threads N       preferred number of download threads (default 12)
//     --segment BYTES   segment size (default 2 MiB)
//     --single          one stream without a HEAD request
//     --fixed           no adaptive thread decisions (all threads at once)
//     --max-bytes N     the most a file of unstated size may bring (default:
//                       only the room on the target volume bounds it)
//     --quiet           only the final line
//     --help            this text
//
// An existing <folder>/<file name> is refused before anything is fetched.
// A flag value the engine does not take as given (a segment size outside
// 64 KiB..4 MiB, more threads than it runs) is reported on standard error
// with the value used. When the engine gives up (an error it reports, its
// retries spent), the download ends: the reason, with the HTTP status when
// there is one, goes to standard error.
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
  uint64_t maxStreamBytes = 0;
  bool singleStream = false;
  bool adaptive = true;
  bool quiet = false;
  bool help = false;
};

// The usage text of --help.
extern const char kUsage[];

// Parses argv[1..]; false (with a message in `error`) on bad arguments.
bool ParseArguments(const std::vector<std::string>& args, Options& options, std::string& error);

// Runs the download; blocks SIGUSR1, SIGUSR2, SIGINT and SIGTERM in the
// calling thread (and so in the engine's threads) and waits for them.
// Reports go to `out`, failures and warnings to `err`.
int Run(const Options& options, FILE* out, FILE* err);

}  // namespace dle_fetch
