#pragma once

#include <atomic>

namespace zizi {
class Logger;
}

namespace velna::PackageDownloadManager {

// The holder of the logger that every log line of the package download
// manager goes through. With a logger set, lines go to that `zizi::Logger`;
// without one they go to the utility layer's process-wide log hooks
// (VORERaruz::SetLogger), so the package manager's lines reach the run log
// that start-up configures. Safe to use from any thread.
class LoggerBridge {
 public:
  static LoggerBridge& GetInstance();

  // Not owned; must outlive every later log line (null removes it).
  void setLoggerPtr(zizi::Logger* logger) { logger_.store(logger); }
  zizi::Logger* getLoggerPtr() const { return logger_.load(); }

 private:
  LoggerBridge() = default;
  std::atomic<zizi::Logger*> logger_{nullptr};
};

// One log line of this subsystem at a zizi::Log_Level; `component` may be
// empty.
void PdmLog(int level, const char* component, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace velna::PackageDownloadManager
