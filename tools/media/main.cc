// velna-media: builds the installer's disk images and signs files and bundles.

#include <iostream>
#include <string>
#include <vector>

#include "tools/media/media_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return velna::tools::RunMediaTool(arguments, std::cout, std::cerr);
}
