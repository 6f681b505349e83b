/*
 * Holds what log targets have in common: the level, the choice of file and a reference count.
 * setLogFile works out the path and hands the opening to the virtual SetStreamHandle, which a
 * target with a file must override, since the version here refuses. setLogLevel takes its marker
 * name from the current file name, so a later setLogFile does not apply the markers of the new
 * name.
 */
#include "foundation/logging/log_target_base.h"

#include "foundation/logging/log_utils.h"

namespace zizi {

const char* LogLevelName(int level) {
  switch (level) {
    case LOG_LEVEL_TRACE:
      return "TRACE";
    case LOG_LEVEL_DEBUG:
      return "DEBUG";
    case LOG_LEVEL_INFO:
      return "INFO";
    case LOG_LEVEL_WARN:
      return "WARN";
    case LOG_LEVEL_ERROR:
      return "ERROR";
    case LOG_LEVEL_FATAL:
      return "FATAL";
    case LOG_LEVEL_NONE:
      return "NONE";
    // A value that matches none of the constants, such as one between two levels, also gives
    // "ALL".
    default:
      return "ALL";
  }
}

LogTargetBase::LogTargetBase(const char* identifier)
    : identifier_(identifier ? identifier : "") {}

LogTargetBase::~LogTargetBase() = default;

bool LogTargetBase::setIdentifier(const char* identifier) {
  if (!identifier) return false;
  identifier_ = identifier;
  return true;
}

// The first marker found ends the search, so a .debug file named after the log hides tvh.trace.
// The requested level is stored first and stays in force when no folder is found.
void LogTargetBase::setLogLevel(int level) {
  logLevel_ = level;
  std::string folder;
  if (!getTempPath(folder)) return;

  std::string marker = fileName_;
  if (!changeFileExtension(marker, "trace")) return;
  std::string path = folder;
  if (!appendPath(path, marker)) return;
  if (fileExistsAtPath(path)) {
    logLevel_ = LOG_LEVEL_TRACE;
    return;
  }
  if (changeFileExtension(path, "debug")) {
    if (fileExistsAtPath(path)) {
      // A debug marker only lowers: 30 becomes 20, while 10 stays 10.
      if (level > LOG_LEVEL_DEBUG) logLevel_ = LOG_LEVEL_DEBUG;
      return;
    }
  }
  path = folder;
  if (!appendPath(path, "tvh.trace")) return;
  if (fileExistsAtPath(path)) {
    logLevel_ = LOG_LEVEL_TRACE;
    return;
  }
  path = folder;
  if (!appendPath(path, "tvh.debug")) return;
  if (fileExistsAtPath(path) && level > LOG_LEVEL_DEBUG) logLevel_ = LOG_LEVEL_DEBUG;
}

bool LogTargetBase::setLogFile(const char* fileName, const char* folder) {
  // Held across SetStreamHandle, so an override must not lock this mutex again: std::mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(streamMutex_);
  const bool keepName = !fileName || !*fileName;
  const std::string name = keepName ? fileName_ : std::string(fileName);

  std::string path;
  if (folder && *folder) {
    path = folder;
  } else {
    if (!getTempPath(path)) {
      fileReady_ = false;
      return false;
    }
    std::string vorella = path + "/Vorella";
    path = vorella + "/ZEP";
    // Made 0755 and handed to the console user, like every folder the log
    // creates: never writable by other users.
    if (!folderExitsAtPath(path) && !createDirectoryPath(path)) {
      fileReady_ = false;
      return false;
    }
  }
  if (!keepName && !isFileName(name)) {
    fileReady_ = false;
    return false;
  }
  if (!appendPath(path, name)) {
    fileReady_ = false;
    return false;
  }
  // Set before the file is opened, so a failed open leaves the new path in place with fileReady_
  // false.
  filePath_ = path;
  std::string base;
  if (getFilePathBaseName(filePath_, base)) fileName_ = base;

  if (registered_) {
    fileReady_ = SetStreamHandle(stream_);
  } else {
    // An unregistered target only tests that the file can be opened, then gives the descriptor
    // back; stream_ is not touched.
    LogStream probe;
    fileReady_ = SetStreamHandle(probe);
    probe.close();
  }
  return fileReady_;
}

bool LogTargetBase::SetStreamHandle(LogStream& stream) {
  stream.close();
  stream.markFailed();
  return false;
}

void LogTargetBase::logHeader(int, const char*, const char*, const char*, const char*,
                              const stLogHeader*, bool) {}

void LogTargetBase::incrementRefCount() {
  std::lock_guard<std::mutex> lock(refMutex_);
  ++refCount_;
}

void LogTargetBase::decrementRefCount() {
  std::lock_guard<std::mutex> lock(refMutex_);
  --refCount_;
}

// The number may be out of date as soon as the mutex is released.
int32_t LogTargetBase::getRefCount() const {
  std::lock_guard<std::mutex> lock(refMutex_);
  return refCount_;
}

}  // namespace zizi
