#pragma once

#include <cstdarg>
#include <string>

#include "foundation/logging/log_level.h"

namespace zizi {

class LoggingCore;

class AbstractLogger {
 public:
  virtual ~AbstractLogger() = default;
};

// Remembers the context fields of a line (session id, domain, sub-domain,
// component) and the identifier of the target its lines go to, and offers
// printf-style operations per level. A logger never holds its target: lines
// logged while no target is filed under the identifier are dropped.
//
// Threading: the text fields are plain strings; set them from one thread.
class Logger : public AbstractLogger {
 public:
  Logger(const char* targetIdentifier, const char* sessionId, const char* domain,
         const char* subDomain, const char* component);
  explicit Logger(const char* targetIdentifier);

  bool setSessionId(const char* text);
  bool setSubDomain(const char* text);
  bool setComponent(const char* text);

  const std::string& sessionId() const { return sessionId_; }
  const std::string& domain() const { return domain_; }
  const std::string& subDomain() const { return subDomain_; }
  const std::string& component() const { return component_; }
  const std::string& targetIdentifier() const { return targetIdentifier_; }

  virtual void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void warn(const char* tag, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  virtual void error(const char* tag, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  virtual void fatal(const char* tag, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  virtual void log(int level, const char* tag, const char* detail, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  virtual void logit(int level, const char* tag, const char* detail, const char* format,
                     va_list arguments);
  virtual void logTrace(const char* component, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  virtual void logDebug(const char* component, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  virtual void logInfo(const char* component, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  virtual void logWarn(const char* component, const char* tag, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  virtual void logError(const char* component, const char* tag, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  virtual void logFatal(const char* component, const char* tag, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

 private:
  void logWithComponent(int level, const char* component, const char* tag,
                        const char* format, va_list arguments);

  LoggingCore& core_;
  std::string sessionId_;
  std::string domain_;
  std::string subDomain_;
  std::string component_;
  std::string targetIdentifier_;
};

}  // namespace zizi
