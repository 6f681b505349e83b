#include "download_engine/engine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/logging/log_level.h"
#include "foundation/system/console_user.h"
#include "foundation/logging/logger.h"
#include "foundation/logging/util_log.h"

namespace dle {
namespace {

constexpr const char* kComponent = "GDE";

std::mutex g_setUpMutex;
std::atomic<bool> g_setUp{false};

// Opens (creating when missing) the folder `name` inside the open folder
// `parent`, refusing links, and gives it to the console user when root runs.
velna::ScopedFd OpenOwnedFolder(int parent, const char* name) {
  if (mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return velna::ScopedFd();
  velna::ScopedFd folder(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return folder;
  VORERaruz::ConsoleUserInfo user;
  if (geteuid() == 0 && VORERaruz::GetConsoleUser(user) && user.uid != 0) {
    if (fchown(folder.get(), user.uid, user.gid) != 0) return velna::ScopedFd();
  }
  struct stat info;
  if (fstat(folder.get(), &info) == 0 && (info.st_mode & 07777) != 0755 &&
      info.st_uid == geteuid()) {
    fchmod(folder.get(), 0755);
  }
  return folder;
}

}  // namespace

bool EngineLogFolder(std::string& out) {
  std::string base;
  if (!VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kUserLogFolder, base)) {
    return false;
  }
  velna::ScopedFd current(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return false;
  std::string path = base;
  for (const char* name : {"Vorella", "ZEP", "VelnaDownload"}) {
    current = OpenOwnedFolder(current.get(), name);
    if (!current) return false;
    path += "/";
    path += name;
  }
  out = path;
  return true;
}

void SetUpEngineLogger() {
  std::lock_guard<std::mutex> lock(g_setUpMutex);
  g_setUp.store(true);
}

void ReleaseEngineLogger() {
  std::lock_guard<std::mutex> lock(g_setUpMutex);
  g_setUp.store(false);
}

bool EngineLoggerIsSetUp() { return g_setUp.load(); }

void LogV(int level, const char* format, va_list arguments) {
  if (!g_setUp.load()) SetUpEngineLogger();
  // The engine's lines travel through the utility layer's hooks, which the
  // application points at its log file; the component names the engine.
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
