#include "startup/testsupport/util_log_recorder_testutil.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "foundation/logging/util_log.h"

namespace velna::startup_testing {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

int Record(int level, const char*, const char* component, const char*, const char*,
           const char* format, ...) {
  char text[8192];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.push_back(std::to_string(level) + "|" + component + "|" + text);
  return 0;
}

}  // namespace

UtilLogRecorder::UtilLogRecorder() {
  Clear();
  VORERaruz::SetLogger(reinterpret_cast<void*>(&Record), nullptr);
}

UtilLogRecorder::~UtilLogRecorder() { VORERaruz::SetLogger(nullptr, nullptr); }

std::vector<std::string> UtilLogRecorder::Lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

std::string UtilLogRecorder::Text() const {
  std::string text;
  for (const std::string& line : Lines()) text += line + "\n";
  return text;
}

int UtilLogRecorder::Count(const std::string& text) const {
  int count = 0;
  for (const std::string& line : Lines()) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

void UtilLogRecorder::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

std::string TestDataPath(const std::string& relative) {
  return std::string(VELNA_STARTUP_SOURCE_DIR) + "/" + relative;
}

}  // namespace velna::startup_testing
