/*
 * Runs one of two commands, chosen by the first argument: building a disk image from a folder, or
 * signing a path. The remaining arguments are split into positional ones and name-value options,
 * which the command checks before it reads its input files into memory and calls the library.
 * Status 2 means a wrong command line and comes with the usage text, 1 means that reading,
 * building or signing failed, and 0 means success.
 */
#include "tools/media/media_tool.h"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "foundation/codesign/code_signature.h"
#include "foundation/diskimage/disk_image_builder.h"

namespace velna::tools {
namespace {

constexpr char kUsage[] =
    "usage: velna-media build <folder> <image> [--package-data <file>]\n"
    "       velna-media sign <path> --key <key.pem> --cert <cert.pem> [--chain <certs.pem>]\n";

// Files given to the tool are small (keys, certificates, package data).
constexpr std::streamsize kMaxInputFile = 16 * 1024 * 1024;

std::optional<std::string> ReadInput(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // The buffer has one byte more than the limit, so an oversized file shows itself: 16777216 bytes
  // are accepted, while a 16777217th makes gcount exceed the limit.
  std::string content(static_cast<size_t>(kMaxInputFile) + 1, '\0');
  file.read(content.data(), kMaxInputFile + 1);
  // A file shorter than the buffer sets eofbit and failbit, which is normal here, so only bad()
  // counts as a read error.
  if (file.bad() || file.gcount() > kMaxInputFile) return std::nullopt;
  content.resize(static_cast<size_t>(file.gcount()));
  return content;
}

// Splits "--name value" pairs from the positional arguments. False when an
// option lacks its value or is not one of `known`.
bool ParseArguments(const std::vector<std::string>& arguments, size_t from,
                    const std::vector<std::string>& known, std::vector<std::string>& positional,
                    std::map<std::string, std::string>& options) {
  for (size_t i = from; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.rfind("--", 0) != 0) {
      positional.push_back(argument);
      continue;
    }
    bool isKnown = false;
    for (const std::string& name : known) isKnown = isKnown || name == argument;
    if (!isKnown || i + 1 >= arguments.size()) return false;
    // The increment consumes the value, so it is not taken for a positional argument. A repeated
    // option keeps its last value.
    options[argument] = arguments[++i];
  }
  return true;
}

int Build(const std::vector<std::string>& positional,
          const std::map<std::string, std::string>& options, std::ostream& out,
          std::ostream& err) {
  if (positional.size() != 2) {
    err << kUsage;
    return 2;
  }
  std::optional<std::string> packageData;
  if (auto it = options.find("--package-data"); it != options.end()) {
    packageData = ReadInput(it->second);
    if (!packageData) {
      err << "velna-media: cannot read " << it->second << "\n";
      return 1;
    }
  }
  std::string error;
  // A null pointer means the option was not given; an empty package data file still arrives as a
  // pointer to an empty string.
  if (!velna::diskimage::BuildDiskImage(positional[0], positional[1],
                                        packageData ? &*packageData : nullptr, error)) {
    err << "velna-media: " << error << "\n";
    return 1;
  }
  out << "built " << positional[1] << "\n";
  return 0;
}

int Sign(const std::vector<std::string>& positional,
         const std::map<std::string, std::string>& options, std::ostream& out,
         std::ostream& err) {
  if (positional.size() != 1 || !options.count("--key") || !options.count("--cert")) {
    err << kUsage;
    return 2;
  }
  std::optional<std::string> key = ReadInput(options.at("--key"));
  std::optional<std::string> cert = ReadInput(options.at("--cert"));
  // Starts as an engaged empty string, so that leaving out the optional chain passes the check
  // below and only a failed read yields nullopt.
  std::optional<std::string> chain = std::string();
  if (options.count("--chain")) chain = ReadInput(options.at("--chain"));
  if (!key || !cert || !chain) {
    err << "velna-media: cannot read the key, the certificate or the chain\n";
    return 1;
  }
  std::string error;
  if (!velna::codesign::SignPath(positional[0], *key, *cert, *chain, error)) {
    err << "velna-media: " << error << "\n";
    return 1;
  }
  out << "signed " << positional[0] << " into "
      << velna::codesign::SignaturePathFor(positional[0]) << "\n";
  return 0;
}

}  // namespace

int RunMediaTool(const std::vector<std::string>& arguments, std::ostream& out,
                 std::ostream& err) {
  if (arguments.empty()) {
    err << kUsage;
    return 2;
  }
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  const std::string& command = arguments[0];
  // When parsing fails, control falls through both conditions to the usage text and status 2.
  if (command == "build" &&
      ParseArguments(arguments, 1, {"--package-data"}, positional, options)) {
    return Build(positional, options, out, err);
  }
  if (command == "sign" &&
      ParseArguments(arguments, 1, {"--key", "--cert", "--chain"}, positional, options)) {
    return Sign(positional, options, out, err);
  }
  err << kUsage;
  return 2;
}

}  // namespace velna::tools
