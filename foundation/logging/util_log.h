#pragma once

#include <cstdarg>

namespace VORERaruz {

// The process-wide log function of the utility layer:
// (level, subDomain, component, ignored, tag, format, ...).
using UtilLogFunction = int (*)(int level, const char* subDomain, const char* component,
                                const char* ignored, const char* tag, const char* format,
                                ...);

// Installs the two hooks through which the utility layer reports: a log
// function and a `zizi::Logger` object. Either may be null. Always true.
// Called once at start-up before other threads run.
bool SetLogger(void* logFunction, void* loggerObject);

// The log function installed by SetLogger, or null. Handed on to libraries
// loaded at run time that log through the same function.
UtilLogFunction GetLogFunction();

// Logs one line of the utility layer: through the log function when set,
// else through the logger object's `log` (empty tag, component as detail),
// else nowhere.
void UtilLog(int level, const char* component, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void UtilLogV(int level, const char* component, const char* format, va_list arguments);

// Like UtilLog, but when `logger` (a `zizi::Logger*`) is given the line goes
// to that object only.
void UtilLogTo(void* logger, int level, const char* component, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace VORERaruz
