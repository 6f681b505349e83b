/*
 * Collects log lines in a process-wide list for tests to query. The constructor empties the list
 * and installs Record as the logger; Record formats and appends, and the query methods work on a
 * copy taken under the mutex, so other threads can go on logging meanwhile. The list does not
 * belong to the object, so lines stay until the next Clear or the next recorder.
 */
#include "testing/util_log_recorder.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "foundation/logging/util_log.h"

namespace VORERaruz::testing {
namespace {

struct Line {
  int level;
  std::string component;
  std::string text;
};

std::mutex g_mutex;
std::vector<Line> g_lines;

int Record(int level, const char*, const char* component, const char*, const char*,
           const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // Measuring uses up an argument list, so it runs on a copy and leaves the original for the
  // second vsnprintf.
  va_list measure;
  va_copy(measure, arguments);
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(text.data(), text.size() + 1, format, arguments);
  va_end(arguments);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.push_back({level, component ? component : "", std::move(text)});
  return 0;
}

std::vector<Line> Snapshot() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

}  // namespace

UtilLogRecorder::UtilLogRecorder() {
  Clear();
  // The cast hides Record's signature from the compiler, so its parameters have to be kept in step
  // with the logger's callers by hand.
  SetLogger(reinterpret_cast<void*>(&Record), nullptr);
}

UtilLogRecorder::~UtilLogRecorder() { SetLogger(nullptr, nullptr); }

std::vector<std::string> UtilLogRecorder::Lines() const {
  std::vector<std::string> lines;
  for (const Line& line : Snapshot()) {
    lines.push_back(std::to_string(line.level) + "|" + line.component + "|" + line.text);
  }
  return lines;
}

std::vector<std::string> UtilLogRecorder::LevelTextLines() const {
  std::vector<std::string> lines;
  for (const Line& line : Snapshot()) lines.push_back(std::to_string(line.level) + "|" + line.text);
  return lines;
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

// A line logged with level 3, component "net" and text "up" matches both "3|net|up" and "3|up".
bool UtilLogRecorder::Contains(const std::string& wanted) const {
  for (const std::string& line : Lines()) {
    if (line == wanted) return true;
  }
  for (const std::string& line : LevelTextLines()) {
    if (line == wanted) return true;
  }
  return false;
}

void UtilLogRecorder::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

}  // namespace VORERaruz::testing
