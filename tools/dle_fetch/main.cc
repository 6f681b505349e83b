#include <cstdio>
#include <string>
#include <vector>

#include "tools/dle_fetch/dle_fetch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  dle_fetch::Options options;
  std::string error;
  if (!dle_fetch::ParseArguments(args, options, error)) {
    std::fprintf(stderr, "dle_fetch: %s\n", error.c_str());
    std::fprintf(stderr,
                 "usage: dle_fetch [--threads N] [--segment BYTES] [--single] [--fixed] "
                 "[--quiet] <url> <folder> <file name>\n");
    return 2;
  }
  return dle_fetch::Run(options, stdout);
}
