#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velna::tools {

// The media tool's command line (the arguments after the program name):
//
//   build <folder> <image> [--package-data <file>]
//       A disk image of <folder>; the file's bytes become the package data
//       embedded in the image's trailer.
//   sign <path> --key <key.pem> --cert <cert.pem> [--chain <certs.pem>]
//       Writes the detached signature <path>.p7s of a file or a bundle folder;
//       the --chain certificates are embedded beside the signer's.
//
// Messages go to `out` and `err`. Returns the exit code: 0 done, 1 failed,
// 2 bad usage.
int RunMediaTool(const std::vector<std::string>& arguments, std::ostream& out,
                 std::ostream& err);

}  // namespace velna::tools
