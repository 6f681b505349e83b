/*
 * Tells attached squashfs images from other mounts, finds the image file behind each, and brings
 * paths into a comparable form. The entries come from the mount table reader of the files layer.
 * Nothing is cached, so answers follow the current state of /sys and the disk.
 */
#include "foundation/diskimage/internal/mount_table.h"

#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace velna::diskimage::internal {
namespace {

// A file that cannot be opened gives an empty string, which ImagePathOfMount passes on as
// "unknown".
std::string ReadSmallFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

bool IsImageMount(const MountEntry& entry) {
  return entry.fsType == "fuse.squashfuse" ||
         (entry.fsType == "squashfs" && entry.source.rfind("/dev/loop", 0) == 0);
}

std::string ImagePathOfMount(const MountEntry& entry) {
  if (entry.fsType == "fuse.squashfuse") return entry.source;
  if (entry.fsType != "squashfs" || entry.source.rfind("/dev/loop", 0) != 0) return "";
  // "/dev/loop3" gives "loop3", and so /sys/block/loop3/loop/backing_file.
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
      // "/a/../../b" gives "/b", since ".." at the root is dropped; a relative "../x" keeps its
      // "..".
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
  // realpath allocates its result with malloc, hence free as the deleter. When it fails, the
  // cleaned text is returned.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(out.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : out;
}

}  // namespace velna::diskimage::internal
