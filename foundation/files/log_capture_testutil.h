#pragma once

#include <string>
#include <vector>

namespace VORERaruz {

// Records the lines of the utility-layer log hooks as "<level>|<text>" while
// it lives, then removes the hook again.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  bool Contains(const std::string& line) const;
  void Clear();
};

}  // namespace VORERaruz
