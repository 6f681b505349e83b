#pragma once

#include <atomic>
#include <memory>

#include "foundation/ipc/mxb_binary_semaphore.h"
#include "foundation/logging/logger.h"

namespace zizi {
class LogTargetDefault;
}

namespace velna::prefs {

// The preferences store's own logger: lines go to the log target "TVH", file
// "Velto.log" in the default log folder of the console user, domain "TVH",
// session id from the logging core. Every line is written while the
// cross-process flag MXBLoggingFileOperationFlag is held, so processes that
// share the file write one line at a time.
//
// Nothing is logged before the first setLogLevel: it enables the levels from
// the target's level upwards (enabled levels stay enabled).
//
// One instance per process, made on first use; usable from any thread after
// that. Set the level and the sub-domain from one thread at start-up.
class Logger : public zizi::Logger {
 public:
  static constexpr char kTargetIdentifier[] = "TVH";
  static constexpr char kFileName[] = "Velto.log";
  static constexpr char kBuildVersion[] = "10.0.0.254";
  static constexpr int kMaxMessageLength = 1022;

  static Logger& getInstance();

  // `level` 1 to 6 sets the target's level to 60, 50, 40, 30, 20, 10 (other
  // values leave it); the levels at or above the target's level are enabled.
  // Non-null `subDomain` and `sessionId` replace the logger's; with a
  // sub-domain two info lines report the build version and the level.
  void setLogLevel(int level, const char* subDomain, const char* sessionId);

  // One line each when its level is enabled; the message is cut to 1022
  // bytes. These hide the base's tagged logWarn/logError/logFatal.
  void logTrace(const char* component, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void logDebug(const char* component, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void logInfo(const char* component, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void logWarn(const char* component, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void logError(const char* component, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void logFatal(const char* component, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  // Writes the finished `message` to the target under the cross-process
  // flag; false (nothing written) when the flag cannot be taken within its
  // bound.
  bool sendMessageToZIZILogger(int level, const char* sessionId, const char* domain,
                               const char* subDomain, const char* component, const char* tag,
                               const char* detail, const char* message);

  bool enabled(int level) const;
  const zizi::LogTargetDefault& target() const { return *target_; }

 private:
  Logger();
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void logLevel(int level, const char* component, const char* format, va_list arguments);

  std::unique_ptr<zizi::LogTargetDefault> target_;
  MXBLoggingFileOperationFlag fileFlag_;
  bool flagReady_ = false;
  // Index 0..5: trace, debug, info, warn, error, fatal.
  std::atomic<bool> enabled_[6] = {};
};

}  // namespace velna::prefs
