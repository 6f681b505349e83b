/*
 * Formats each log line once into a stack buffer, then passes it to the bridge's logger or, when
 * that is null, to the utility log.
 */
#include "package_manager/logging/logger_bridge.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/logging/log_level.h"
#include "foundation/logging/logger.h"
#include "foundation/logging/util_log.h"

namespace velna::PackageDownloadManager {

LoggerBridge& LoggerBridge::GetInstance() {
  static LoggerBridge instance;
  return instance;
}

void PdmLog(int level, const char* component, const char* format, ...) {
  char buffer[2048];
  va_list arguments;
  va_start(arguments, format);
  // Text beyond 2047 characters is cut off; the terminator is still written.
  vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  const char* name = component ? component : "";
  if (zizi::Logger* logger = LoggerBridge::GetInstance().getLoggerPtr()) {
    // Passing the text through "%s" keeps percent signs in it from being read as format
    // directives.
    logger->log(level, "", name, "%s", buffer);
    return;
  }
  VORERaruz::UtilLog(level, name, "%s", buffer);
}

}  // namespace velna::PackageDownloadManager
