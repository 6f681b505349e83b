/*
 * Reads the user name, serial number and network address from a Linux system, and holds the
 * process-wide choice between that reader and a replacement. CurrentMachineSources picks the
 * source on each call, so a replacement takes effect at the next one. The file-based lookups share
 * ReadTrimmedLine, and `root_` is put before their paths.
 */
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "stores/common/machine_sources.h"

namespace velna::stores {
namespace {

std::atomic<MachineSources*> g_replacement{nullptr};

// The first line of a small file, without surrounding whitespace.
bool ReadTrimmedLine(const std::string& path, std::string& out) {
  std::ifstream file(path);
  if (!file) return false;
  std::string line;
  if (!std::getline(file, line)) return false;
  // A first line that is blank counts as a failure, even if later lines hold text; a blank
  // machine-id therefore falls through to the DMI serial.
  const char* blanks = " \t\r\n\v\f";
  size_t first = line.find_first_not_of(blanks);
  if (first == std::string::npos) return false;
  size_t last = line.find_last_not_of(blanks);
  out = line.substr(first, last - first + 1);
  return true;
}

bool ParseMac(const std::string& text, std::array<uint8_t, 6>& out) {
  unsigned int bytes[6];
  char trailing = 0;
  // The final %c detects leftover text: "00:1c:42:ab:cd:ef" gives 6 conversions and passes, while
  // a longer address gives 7 and is refused.
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &bytes[0], &bytes[1], &bytes[2],
                  &bytes[3], &bytes[4], &bytes[5], &trailing) != 6) {
    return false;
  }
  bool allZero = true;
  for (int i = 0; i < 6; ++i) {
    out[i] = static_cast<uint8_t>(bytes[i]);
    if (bytes[i] != 0) allZero = false;
  }
  // An all-zero address identifies no device. `out` has been overwritten by then, so callers must
  // rely on the result alone.
  return !allZero;
}

}  // namespace

MachineSources& CurrentMachineSources() {
  static SystemMachineSources system;
  MachineSources* replacement = g_replacement.load();
  return replacement ? *replacement : system;
}

MachineSources* SetMachineSources(MachineSources* sources) {
  return g_replacement.exchange(sources);
}

SystemMachineSources::SystemMachineSources(std::string sysRoot) : root_(std::move(sysRoot)) {}

bool SystemMachineSources::UserName(std::string& out) {
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r returns 0 with a null `result` when the uid has no entry, so both are checked. The
  // entry's strings point into `buffer` and must be copied out before it goes.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result ||
      !entry.pw_name || !*entry.pw_name) {
    return false;
  }
  out = entry.pw_name;
  return true;
}

bool SystemMachineSources::PlatformSerialNumber(std::string& out) {
  std::string text;
  if (ReadTrimmedLine(root_ + "/etc/machine-id", text) ||
      ReadTrimmedLine(root_ + "/sys/class/dmi/id/product_serial", text)) {
    out = text;
    return true;
  }
  return false;
}

bool SystemMachineSources::PrimaryMacAddress(std::array<uint8_t, 6>& out) {
  std::string folder = root_ + "/sys/class/net";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir gives no fixed order; sorting keeps the choice repeatable. The order is by character,
  // so "eth10" comes before "eth2".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Physical interfaces have a backing device; loopback, bridges and
    // tunnels do not.
    struct stat info {};
    if (stat((folder + "/" + name + "/device").c_str(), &info) != 0) continue;
    std::string address;
    if (ReadTrimmedLine(folder + "/" + name + "/address", address) && ParseMac(address, out)) {
      return true;
    }
  }
  return false;
}

}  // namespace velna::stores
