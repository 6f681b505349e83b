#pragma once

namespace zizi {

// Severity of a log line. Compared as integers: a target writes a line whose
// level is at least its own.
enum Log_Level {
  LOG_LEVEL_TRACE = 10,
  LOG_LEVEL_DEBUG = 20,
  LOG_LEVEL_INFO = 30,
  LOG_LEVEL_WARN = 40,
  LOG_LEVEL_ERROR = 50,
  LOG_LEVEL_FATAL = 60,
  LOG_LEVEL_NONE = 70,
};

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "NONE"; "ALL" for any
// other number.
const char* LogLevelName(int level);

}  // namespace zizi
