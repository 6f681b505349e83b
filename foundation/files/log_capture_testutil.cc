/*
 * Collects formatted log lines in one process-wide list, guarded by a mutex because Record may run
 * on whichever thread logs. The list and the hook are shared by all LogCapture objects, so keep
 * one alive at a time: creating another empties the list, and destroying either unsets the hook.
 */
#include "foundation/files/log_capture_testutil.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "foundation/logging/util_log.h"

namespace VORERaruz {
namespace {

std::mutex gMutex;
std::vector<std::string> gLines;

int Record(int level, const char*, const char*, const char*, const char*, const char* format,
           ...) {
  char buffer[8192];
  va_list arguments;
  va_start(arguments, format);
  // Text beyond 8191 characters is cut off.
  vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.push_back(std::to_string(level) + "|" + buffer);
  return 0;
}

}  // namespace

LogCapture::LogCapture() {
  Clear();
  SetLogger(reinterpret_cast<void*>(&Record), nullptr);
}

LogCapture::~LogCapture() { SetLogger(nullptr, nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(gMutex);
  return gLines;
}

bool LogCapture::Contains(const std::string& line) const {
  // Searches a copy, so the mutex is not held while comparing.
  for (const std::string& l : lines()) {
    if (l == line) return true;
  }
  return false;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.clear();
}

}  // namespace VORERaruz
