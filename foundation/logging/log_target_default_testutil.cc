/*
 * Reads log output back for tests: one helper cuts a line into its fields, and the others return a
 * file's lines and a folder's sorted entry names.
 */
#include "foundation/logging/log_target_default_testutil.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>

namespace zizi::testutil {

std::vector<std::string> SplitLogLine(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  // Fewer separators give fewer fields: "a | b" gives "a" and "b", and a line without any comes
  // back whole as its only field.
  while (fields.size() < 10) {
    const size_t at = line.find(" | ", start);
    if (at == std::string::npos) break;
    fields.push_back(line.substr(start, at - start));
    start = at + 3;
  }
  fields.push_back(line.substr(start));
  return fields;
}

std::vector<std::string> ReadLogLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened looks the same as an empty one.
  if (!dir) return names;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zizi::testutil
