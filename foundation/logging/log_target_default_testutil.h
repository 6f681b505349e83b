#pragma once

#include <string>
#include <vector>

namespace zizi::testutil {

// The fields of one log line: the first ten separators split it, the rest is
// the message (which may itself hold " | ").
std::vector<std::string> SplitLogLine(const std::string& line);

// The lines of a file, without their newlines.
std::vector<std::string> ReadLogLines(const std::string& path);

// Names of the entries of a folder (no "." and ".."), sorted.
std::vector<std::string> ListFolder(const std::string& folder);

}  // namespace zizi::testutil
