#include "foundation/diskimage/internal/mount_table.h"

#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace velna::diskimage::internal {
namespace {

// mountinfo writes blank, tab, newline and backslash as "\ooo".
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
        field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
        field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
  std::vector<MountEntry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint, options, field;
    if (!(fields >> id >> parent >> device >> root >> mountPoint >> options)) continue;
    // Optional fields end at a lone "-"; the file-system type and the source
    // follow.
    bool separator = false;
    while (fields >> field) {
      if (field == "-") {
        separator = true;
        break;
      }
    }
    MountEntry entry;
    if (!separator || !(fields >> entry.fsType >> entry.source)) continue;
    entry.mountPoint = Unescape(mountPoint);
    entry.source = Unescape(entry.source);
    entries.push_back(entry);
  }
  return entries;
}

std::vector<MountEntry> ReadMountTable() {
  return ParseMountInfo(ReadSmallFile("/proc/self/mountinfo"));
}

bool IsImageMount(const MountEntry& entry) {
  return entry.fsType == "fuse.squashfuse" ||
         (entry.fsType == "squashfs" && entry.source.rfind("/dev/loop", 0) == 0);
}

std::string ImagePathOfMount(const MountEntry& entry) {
  if (entry.fsType == "fuse.squashfuse") return entry.source;
  if (entry.fsType != "squashfs" || entry.source.rfind("/dev/loop", 0) != 0) return "";
  std::string device = entry.source.substr(5);  // "loopN"
  if (device.find('/') != std::string::npos) return "";
  std::string backing = ReadSmallFile("/sys/block/" + device + "/loop/backing_file");
  while (!backing.empty() && backing.back() == '\n') backing.pop_back();
  return backing;
}

std::string StandardisePath(const std::string& path) {
  if (path.empty()) return path;
  std::vector<std::string> parts;
  std::istringstream components(path);
  std::string part;
  bool absolute = path[0] == '/';
  while (std::getline(components, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  if (out.empty()) out = ".";
  std::unique_ptr<char, decltype(&free)> resolved(realpath(out.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : out;
}

}  // namespace velna::diskimage::internal
