/*
 * Turns the text of /proc/self/mountinfo into MountEntry records. ReadMountTable fetches the text
 * through ReadAll and hands it to ParseMountInfo, which takes it line by line and field by field.
 * Escapes are decoded only after a line is split, because a decoded blank would otherwise end a
 * field early. If the file cannot be read, the table comes back empty.
 */
#include "foundation/files/internal/mount_table.h"

#include <cstdio>
#include <sstream>

#include "foundation/files/internal/file_utils_internal.h"

namespace VORERaruz::file_utils_internal {
namespace {

// mountinfo writes blank, tab, newline and backslash as "\ooo".
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte: "\040" gives 0 * 64 + 4 * 8 + 0
    // = 32, a blank. Anything else is copied as it stands.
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

}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
  std::vector<MountEntry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint, field;
    MountEntry entry;
    if (!(fields >> id >> parent >> device >> root >> mountPoint >> entry.options)) continue;
    // Optional fields end at a lone "-"; the file-system type and the source
    // follow.
    bool separator = false;
    while (fields >> field) {
      if (field == "-") {
        separator = true;
        break;
      }
    }
    if (!separator || !(fields >> entry.fsType >> entry.source)) continue;
    char tail = 0;
    // The trailing %c catches leftovers: "36" converts one item, while "36x" converts two and the
    // line is skipped.
    if (std::sscanf(id.c_str(), "%d%c", &entry.mountId, &tail) != 1 ||
        std::sscanf(device.c_str(), "%u:%u%c", &entry.major, &entry.minor, &tail) != 2) {
      continue;
    }
    entry.mountPoint = Unescape(mountPoint);
    entry.source = Unescape(entry.source);
    entries.push_back(entry);
  }
  return entries;
}

std::vector<MountEntry> ReadMountTable() {
  std::string text;
  if (!ReadAll("/proc/self/mountinfo", text)) return {};
  return ParseMountInfo(text);
}

}  // namespace VORERaruz::file_utils_internal
