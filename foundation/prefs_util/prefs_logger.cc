/*
 * Builds the preferences store's single logger and writes its lines through a target registered
 * with the logging core. The six level methods go through logLevel, which checks the flag of the
 * level, formats the text and passes it to sendMessageToZIZILogger; that method holds the
 * cross-process flag while the core hands the message on. The level flags start cleared, so
 * setLogLevel has to run before a level method gets a line through.
 */
#include "foundation/prefs_util/prefs_logger.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/files/file_utils.h"
#include "foundation/logging/log_target_default.h"
#include "foundation/logging/logging_core.h"

namespace velna::prefs {
namespace {

// A level's position in this table is its index in `enabled_`, so the two must keep the same order
// and length.
constexpr int kLevels[6] = {10, 20, 30, 40, 50, 60};

int IndexOf(int level) {
  for (int i = 0; i < 6; ++i) {
    if (kLevels[i] == level) return i;
  }
  return -1;
}

}  // namespace

Logger& Logger::getInstance() {
  static Logger instance;
  return instance;
}

Logger::Logger()
    : zizi::Logger(kTargetIdentifier, zizi::LoggingCore::generateSessionId().c_str(),
                   kTargetIdentifier, "", "") {
  // The console user's log folder (created 0700 when missing); a failure
  // only means the target cannot open its file.
  std::string logFolder;
  (void)VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kUserLogFolder, logFolder);
  flagReady_ = fileFlag_.createFlag();
  // Level and file are set before the target is registered, so the core cannot reach it half set
  // up.
  target_ = std::make_unique<zizi::LogTargetDefault>(kTargetIdentifier);
  target_->setLogLevel(30);
  (void)target_->setLogFile(kFileName, nullptr);
  (void)zizi::LoggingCore::getInstance().registerTarget(target_.get());
}

// The core holds only a plain pointer, so the target has to leave it before `target_` is destroyed
// along with the members.
Logger::~Logger() {
  if (flagReady_) fileFlag_.finalizeFlag();
  zizi::LoggingCore::getInstance().unregisterTarget(target_.get());
}

// A level outside the table counts as disabled.
bool Logger::enabled(int level) const {
  int index = IndexOf(level);
  return index >= 0 && enabled_[index].load(std::memory_order_relaxed);
}

void Logger::setLogLevel(int level, const char* subDomain, const char* sessionId) {
  if (level >= 1 && level <= 6) target_->setLogLevel(70 - 10 * level);
  // Read back from the target, so a `level` outside 1 to 6 enables from the level already in
  // force, which is 30 after construction.
  int current = target_->getLogLevel();
  // Flags are only ever switched on. Going from level 4 to level 1 moves the target from 30 to 60,
  // yet 30, 40 and 50 stay enabled here and it is left to the target to drop them.
  for (int i = 0; i < 6; ++i) {
    if (current <= kLevels[i]) enabled_[i].store(true, std::memory_order_relaxed);
  }
  if (subDomain != nullptr) setSubDomain(subDomain);
  if (sessionId != nullptr) setSessionId(sessionId);
  if (subDomain != nullptr) {
    std::string version = std::string("Build Version - ") + kBuildVersion;
    std::string verbosity = "Logging Level verbosity Set  to " + std::to_string(level);
    // The two report lines go past the level flags, with the sub-domain standing in as component.
    sendMessageToZIZILogger(30, this->sessionId().c_str(), domain().c_str(), subDomain,
                            subDomain, "", "", version.c_str());
    sendMessageToZIZILogger(30, this->sessionId().c_str(), domain().c_str(), subDomain,
                            subDomain, "", "", verbosity.c_str());
  }
}

void Logger::logLevel(int level, const char* component, const char* format, va_list arguments) {
  if (!enabled(level)) return;
  // The size given to vsnprintf includes the terminator, so the extra byte leaves room for the
  // full 1022 bytes of text.
  char message[kMaxMessageLength + 1];
  vsnprintf(message, sizeof message, format, arguments);
  sendMessageToZIZILogger(level, sessionId().c_str(), domain().c_str(), subDomain().c_str(),
                          component, "", "", message);
}

#define VELNA_PREFS_LOG_AT(name, level)                               \
  void Logger::name(const char* component, const char* format, ...) { \
    va_list arguments;                                                \
    va_start(arguments, format);                                      \
    logLevel(level, component, format, arguments);                    \
    va_end(arguments);                                                \
  }

VELNA_PREFS_LOG_AT(logTrace, 10)
VELNA_PREFS_LOG_AT(logDebug, 20)
VELNA_PREFS_LOG_AT(logInfo, 30)
VELNA_PREFS_LOG_AT(logWarn, 40)
VELNA_PREFS_LOG_AT(logError, 50)
VELNA_PREFS_LOG_AT(logFatal, 60)

#undef VELNA_PREFS_LOG_AT

bool Logger::sendMessageToZIZILogger(int level, const char* sessionId, const char* domain,
                                     const char* subDomain, const char* component,
                                     const char* tag, const char* detail, const char* message) {
  // Without the flag the line is given up, not written unguarded, and endFileOperation is not
  // called.
  if (!flagReady_ || !fileFlag_.startFileOperation()) return false;
  zizi::LoggingCore::getInstance().log(kTargetIdentifier, level, sessionId, domain, subDomain,
                                       component, tag, detail, message, 0);
  // The core's `log` returns nothing, so the result here is that of ending the file operation.
  return fileFlag_.endFileOperation();
}

}  // namespace velna::prefs
