#pragma once

#include <string>
#include <vector>

namespace VORERaruz::testing {

// Installs a log function into the utility-layer log hooks for its lifetime
// and keeps every line; removes the hooks afterwards. One recorder at a time
// (the hooks are process-wide). Safe to read while other threads log.
class UtilLogRecorder {
 public:
  UtilLogRecorder();
  ~UtilLogRecorder();
  UtilLogRecorder(const UtilLogRecorder&) = delete;
  UtilLogRecorder& operator=(const UtilLogRecorder&) = delete;

  // Every line as "<level>|<component>|<text>".
  std::vector<std::string> Lines() const;
  // Every line as "<level>|<text>", for code that logs without a component.
  std::vector<std::string> LevelTextLines() const;
  // Lines() joined by newlines, for substring checks.
  std::string Text() const;
  // Number of lines that contain `text`.
  int Count(const std::string& text) const;
  // True when one line of Lines() or LevelTextLines() equals `line`.
  bool Contains(const std::string& line) const;
  void Clear();
};

}  // namespace VORERaruz::testing
