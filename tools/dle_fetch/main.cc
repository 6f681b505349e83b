/*
 * Parses the command line first, so bad arguments (status 2) and a help request (status 0) end the
 * program before Run blocks signals or downloads.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "tools/dle_fetch/dle_fetch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  dle_fetch::Options options;
  std::string error;
  if (!dle_fetch::ParseArguments(args, options, error)) {
    std::fprintf(stderr, "dle_fetch: %s\n%s", error.c_str(), dle_fetch::kUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(dle_fetch::kUsage, stdout);
    return 0;
  }
  return dle_fetch::Run(options, stdout, stderr);
}
