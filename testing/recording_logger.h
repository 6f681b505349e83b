#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logging/logger.h"

namespace velna::testing {

// A `zizi::Logger` that keeps every line it is given (through any of its
// level operations or `log`) instead of writing it anywhere. Safe to use
// from several threads at once.
class RecordingLogger : public zizi::Logger {
 public:
  struct Line {
    int level;
    std::string detail;  // the component of `log` lines; empty otherwise
    std::string text;
  };

  RecordingLogger() : Logger("RecordingLogger") {}

  void logit(int level, const char* tag, const char* detail, const char* format,
             va_list arguments) override;

  std::vector<Line> Lines() const;
  // Number of lines whose text contains `text`.
  int Count(const std::string& text) const;
  // The lowest level among the lines that contain `text`; 0 when none does.
  int LowestLevelOf(const std::string& text) const;
  // The highest such level; 0 when none.
  int HighestLevelOf(const std::string& text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace velna::testing
