#pragma once

#include <string>
#include <vector>

namespace velna::startup_testing {

// Installs a log function into the utility-layer log hooks for its lifetime
// and keeps every line as "<level>|<component>|<text>". Removes the hooks
// afterwards. One at a time.
class UtilLogRecorder {
 public:
  UtilLogRecorder();
  ~UtilLogRecorder();
  UtilLogRecorder(const UtilLogRecorder&) = delete;
  UtilLogRecorder& operator=(const UtilLogRecorder&) = delete;

  std::vector<std::string> Lines() const;
  // Lines() joined by newlines, for substring checks.
  std::string Text() const;
  // Number of lines that contain `text`.
  int Count(const std::string& text) const;
  void Clear();
};

// The folder of the start-up subsystem's test fixtures.
std::string TestDataPath(const std::string& relative);

}  // namespace velna::startup_testing
