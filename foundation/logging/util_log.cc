/*
 * Sends printf-style lines of the utility layer to one of two process-wide hooks held in atomics.
 * UtilLog wraps its arguments for UtilLogV, which prefers the function hook to the logger object
 * and drops the line when both are null; UtilLogTo bypasses that choice when it is given a logger.
 * The text is formatted here first on either route, because both receivers are variadic and cannot
 * take a va_list.
 */
#include "foundation/logging/util_log.h"

#include <atomic>
#include <cstdio>

#include "foundation/logging/logger.h"

namespace VORERaruz {
namespace {

std::atomic<UtilLogFunction> g_logFunction{nullptr};
std::atomic<zizi::Logger*> g_loggerObject{nullptr};

// Goes through the object's (virtual) `log`, so a logger that refines it sees
// every line; `log` is variadic, so it gets the finished text.
void LogToObject(zizi::Logger* logger, int level, const char* component, const char* format,
                 va_list arguments) {
  char message[4096];
  vsnprintf(message, sizeof message, format, arguments);
  // Passing the text as an argument of "%s" keeps a percent sign in it from being read as a
  // conversion.
  logger->log(level, "", component, "%s", message);
}

}  // namespace

bool SetLogger(void* logFunction, void* loggerObject) {
  g_logFunction.store(reinterpret_cast<UtilLogFunction>(logFunction));
  g_loggerObject.store(static_cast<zizi::Logger*>(loggerObject));
  return true;
}

UtilLogFunction GetLogFunction() { return g_logFunction.load(); }

void UtilLogV(int level, const char* component, const char* format, va_list arguments) {
  if (UtilLogFunction function = g_logFunction.load()) {
    // The hook is variadic: hand it the finished text.
    char message[4096];
    va_list copy;
    // Formatting uses up the copy, so the caller's list is still unread afterwards.
    va_copy(copy, arguments);
    vsnprintf(message, sizeof message, format, copy);
    va_end(copy);
    function(level, "VORERaruz", component, "", "", "%s", message);
    return;
  }
  if (zizi::Logger* logger = g_loggerObject.load()) {
    LogToObject(logger, level, component, format, arguments);
  }
}

void UtilLog(int level, const char* component, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  UtilLogV(level, component, format, arguments);
  va_end(arguments);
}

void UtilLogTo(void* logger, int level, const char* component, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (logger) {
    LogToObject(static_cast<zizi::Logger*>(logger), level, component, format, arguments);
  } else {
    UtilLogV(level, component, format, arguments);
  }
  va_end(arguments);
}

}  // namespace VORERaruz
