/*
 * Formats each logged message into a string and keeps it with its level and detail, so that tests
 * can search the lines afterwards. One mutex guards the list; the two level searches scan a copy
 * from Lines and so hold no lock while they compare.
 */
#include "testing/recording_logger.h"

#include <algorithm>
#include <cstdio>

namespace velna::testing {

void RecordingLogger::logit(int level, const char*, const char* detail, const char* format,
                            va_list arguments) {
  if (!format) return;
  // Measuring uses up an argument list, so it gets a copy and the original is left for the real
  // formatting.
  va_list measure;
  va_copy(measure, arguments);
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A format that fails or yields nothing is still recorded, with empty text.
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(text.data(), text.size() + 1, format, arguments);
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back({level, detail ? detail : "", std::move(text)});
}

std::vector<RecordingLogger::Line> RecordingLogger::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int RecordingLogger::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& line) {
    return line.text.find(text) != std::string::npos;
  }));
}

int RecordingLogger::LowestLevelOf(const std::string& text) const {
  int lowest = 0;
  for (const Line& line : Lines()) {
    // 0 means no match yet, so the first match always replaces it.
    if (line.text.find(text) != std::string::npos && (lowest == 0 || line.level < lowest)) {
      lowest = line.level;
    }
  }
  return lowest;
}

int RecordingLogger::HighestLevelOf(const std::string& text) const {
  int highest = 0;
  for (const Line& line : Lines()) {
    if (line.text.find(text) != std::string::npos) highest = std::max(highest, line.level);
  }
  return highest;
}

}  // namespace velna::testing
