#pragma once

#include <string>
#include <vector>

namespace VORERaruz::testing {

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
  void Clear();
};

}  // namespace VORERaruz::testing
