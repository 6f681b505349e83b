#include "download_engine/engine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/logging/log_level.h"
#include "foundation/logging/log_target_default.h"
#include "foundation/logging/logger.h"
#include "foundation/logging/logging_core.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/user_file_access.h"

namespace dle {
namespace {

constexpr const char* kComponent = "GDE";
constexpr const char* kLogFileName = "DLM.log";

// The process-wide logger and its file target. Log calls take the lock
// shared; set-up and release take it exclusively, so a line is never written
// through a target being deleted.
std::shared_mutex g_loggerMutex;
std::atomic<bool> g_setUp{false};
std::unique_ptr<zizi::Logger> g_logger;
std::unique_ptr<zizi::LogTargetDefault> g_target;
bool g_registered = false;

// Opens (creating when missing) the folder `name` inside the open folder
// `parent`, refusing links.
velna::ScopedFd OpenLogFolder(int parent, const char* name) {
  const bool created = mkdirat(parent, name, 0755) == 0;
  if (!created && errno != EEXIST) return velna::ScopedFd();
  velna::ScopedFd folder(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The umask may have taken bits away.
  if (folder && created) (void)fchmod(folder.get(), 0755);
  return folder;
}

}  // namespace

bool EngineLogFolder(std::string& out) {
  std::string base;
  if (!VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kUserLogFolder, base)) {
    return false;
  }
  // A root run makes the folders in the user's log folder as that user.
  VORERaruz::ScopedUserFileAccess asUser(VORERaruz::ScopedUserFileAccess::kConsoleUser);
  if (!asUser.usable()) return false;
  velna::ScopedFd current(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return false;
  std::string path = base;
  for (const char* name : {"Vorella", "ZEP", "VelnaDownload"}) {
    current = OpenLogFolder(current.get(), name);
    if (!current) return false;
    path += "/";
    path += name;
  }
  out = path;
  return true;
}

void SetUpEngineLogger() {
  std::unique_lock<std::shared_mutex> lock(g_loggerMutex);
  if (g_setUp.load()) return;
  g_logger = std::make_unique<zizi::Logger>(kComponent);
  g_target = std::make_unique<zizi::LogTargetDefault>(kComponent);
  std::string folder;
  if (EngineLogFolder(folder) && g_target->setLogFile(kLogFileName, folder.c_str())) {
    g_target->setLogLevel(zizi::LOG_LEVEL_INFO);
    g_registered = zizi::LoggingCore::getInstance().registerTarget(g_target.get());
  }
  g_setUp.store(true);
}

void ReleaseEngineLogger() {
  std::unique_lock<std::shared_mutex> lock(g_loggerMutex);
  if (!g_setUp.load()) return;
  if (g_registered) zizi::LoggingCore::getInstance().unregisterTarget(g_target.get());
  g_registered = false;
  g_target.reset();
  g_logger.reset();
  g_setUp.store(false);
}

bool EngineLoggerIsSetUp() { return g_setUp.load(); }

void LogV(int level, const char* format, va_list arguments) {
  if (!g_setUp.load()) SetUpEngineLogger();
  std::shared_lock<std::shared_mutex> lock(g_loggerMutex);
  if (g_registered && g_logger) {
    va_list copy;
    va_copy(copy, arguments);
    g_logger->logit(level, "", "", format, copy);
    va_end(copy);
    return;
  }
  // Without its own file (no log folder), the engine logs through the
  // utility layer's hooks.
  VORERaruz::UtilLogV(level, kComponent, format, arguments);
}

#define DLE_DEFINE_LOG(name, level)          \
  void name(const char* format, ...) {       \
    va_list arguments;                       \
    va_start(arguments, format);             \
    LogV(level, format, arguments);          \
    va_end(arguments);                       \
  }

DLE_DEFINE_LOG(LogTrace, zizi::LOG_LEVEL_TRACE)
DLE_DEFINE_LOG(LogInfo, zizi::LOG_LEVEL_INFO)
DLE_DEFINE_LOG(LogWarn, zizi::LOG_LEVEL_WARN)
DLE_DEFINE_LOG(LogError, zizi::LOG_LEVEL_ERROR)

#undef DLE_DEFINE_LOG

}  // namespace dle
