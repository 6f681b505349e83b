#include "download_engine/engine_log.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "foundation/logging/log_level.h"
#include "foundation/logging/logger.h"
#include "foundation/logging/util_log.h"

namespace dle {
namespace {

constexpr const char* kComponent = "GDE";

std::mutex g_setUpMutex;
std::atomic<bool> g_setUp{false};

}  // namespace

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
