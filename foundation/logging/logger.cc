/*
 * Turns printf-style calls into lines for LoggingCore, adding the context fields that the logger
 * keeps. The operations without a component argument go through the virtual logit and use the
 * stored component. Those named logTrace to logFatal take the component from the call and reach
 * the core through logWithComponent. Both paths pass the target's identifier, by which the core
 * finds the receivers at the time of the call.
 */
#include "foundation/logging/logger.h"

#include "foundation/logging/logging_core.h"

namespace zizi {
namespace {

// Building a std::string from a null pointer is undefined, so null text becomes "" before it is
// stored or passed on.
const char* OrEmpty(const char* text) { return text ? text : ""; }

}  // namespace

// `core_` can be a plain reference because the single LoggingCore is never destroyed. The texts
// are copied, so the caller's buffers may go away afterwards.
Logger::Logger(const char* targetIdentifier, const char* sessionId, const char* domain,
               const char* subDomain, const char* component)
    : core_(LoggingCore::getInstance()),
      sessionId_(OrEmpty(sessionId)),
      domain_(OrEmpty(domain)),
      subDomain_(OrEmpty(subDomain)),
      component_(OrEmpty(component)),
      targetIdentifier_(OrEmpty(targetIdentifier)) {}

Logger::Logger(const char* targetIdentifier)
    : Logger(targetIdentifier, nullptr, nullptr, nullptr, nullptr) {}

bool Logger::setSessionId(const char* text) {
  // Null is refused and the old value stays, while "" is accepted and clears the field. The other
  // setters follow the same rule.
  if (!text) return false;
  sessionId_ = text;
  return true;
}

bool Logger::setSubDomain(const char* text) {
  if (!text) return false;
  subDomain_ = text;
  return true;
}

bool Logger::setComponent(const char* text) {
  if (!text) return false;
  component_ = text;
  return true;
}

// The level operations build their argument list and go through the virtual
// logit, so a subclass sees every line.
#define ZIZI_FORWARD(level, tag, detail)          \
  do {                                            \
    if (!format) return;                          \
    va_list arguments;                            \
    va_start(arguments, format);                  \
    logit(level, tag, detail, format, arguments); \
    va_end(arguments);                            \
  } while (0)

// The forwarding is a macro because va_start must run in the variadic function itself. It expects
// that function's last named parameter to be called `format`; a null one drops the line.
void Logger::trace(const char* format, ...) { ZIZI_FORWARD(LOG_LEVEL_TRACE, "", ""); }
void Logger::debug(const char* format, ...) { ZIZI_FORWARD(LOG_LEVEL_DEBUG, "", ""); }
void Logger::info(const char* format, ...) { ZIZI_FORWARD(LOG_LEVEL_INFO, "", ""); }
void Logger::warn(const char* tag, const char* format, ...) {
  ZIZI_FORWARD(LOG_LEVEL_WARN, OrEmpty(tag), "");
}
void Logger::error(const char* tag, const char* format, ...) {
  ZIZI_FORWARD(LOG_LEVEL_ERROR, OrEmpty(tag), "");
}
void Logger::fatal(const char* tag, const char* format, ...) {
  ZIZI_FORWARD(LOG_LEVEL_FATAL, OrEmpty(tag), "");
}
void Logger::log(int level, const char* tag, const char* detail, const char* format, ...) {
  // The level is passed on as given, without a range check.
  ZIZI_FORWARD(level, OrEmpty(tag), OrEmpty(detail));
}
#undef ZIZI_FORWARD

void Logger::logit(int level, const char* tag, const char* detail, const char* format,
                   va_list arguments) {
  // Checked again because logit is public and can be called without the macro. The caller keeps
  // ownership of `arguments` and must end the list itself.
  if (!format) return;
  // The c_str() pointers refer to this logger's own strings, so no setter may run until the call
  // returns.
  core_.log(targetIdentifier_.c_str(), level, sessionId_.c_str(), domain_.c_str(),
            subDomain_.c_str(), component_.c_str(), OrEmpty(tag), OrEmpty(detail), format,
            arguments, 0);
}

void Logger::logWithComponent(int level, const char* component, const char* tag,
                              const char* format, va_list arguments) {
  // Calls the core directly, so a subclass that overrides logit does not see these lines.
  // `component` and `tag` are passed unchecked; the callers have already ruled out null.
  core_.log(targetIdentifier_.c_str(), level, sessionId_.c_str(), domain_.c_str(),
            subDomain_.c_str(), component, tag, "", format, arguments, 0);
}

// logTrace..logInfo need a component and a format; logWarn..logFatal also a tag.
#define ZIZI_WITH_COMPONENT(level, tag)                          \
  do {                                                           \
    if (!component || !format) return;                           \
    va_list arguments;                                           \
    va_start(arguments, format);                                 \
    logWithComponent(level, component, tag, format, arguments);  \
    va_end(arguments);                                           \
  } while (0)

void Logger::logTrace(const char* component, const char* format, ...) {
  ZIZI_WITH_COMPONENT(LOG_LEVEL_TRACE, "");
}
void Logger::logDebug(const char* component, const char* format, ...) {
  ZIZI_WITH_COMPONENT(LOG_LEVEL_DEBUG, "");
}
void Logger::logInfo(const char* component, const char* format, ...) {
  ZIZI_WITH_COMPONENT(LOG_LEVEL_INFO, "");
}
void Logger::logWarn(const char* component, const char* tag, const char* format, ...) {
  // Unlike warn, which turns a null tag into "", this drops the line. The macro tests only
  // component and format, so the tag needs its own check, as in logError and logFatal.
  if (!tag) return;
  ZIZI_WITH_COMPONENT(LOG_LEVEL_WARN, tag);
}
void Logger::logError(const char* component, const char* tag, const char* format, ...) {
  if (!tag) return;
  ZIZI_WITH_COMPONENT(LOG_LEVEL_ERROR, tag);
}
void Logger::logFatal(const char* component, const char* tag, const char* format, ...) {
  if (!tag) return;
  ZIZI_WITH_COMPONENT(LOG_LEVEL_FATAL, tag);
}
#undef ZIZI_WITH_COMPONENT

}  // namespace zizi
