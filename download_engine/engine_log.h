#pragma once

// The engine's process-wide logger, component "GDE". Every engine class logs
// through these functions; lines below the engine's level (INFO) are dropped
// by the target. Safe to call from any thread; set-up and release are called
// by createDLELibRef and releaseDLELibRef (dle_api.h), which the client
// serialises.

#include <cstdarg>
#include <string>

namespace dle {

// Sets the logger up when it is not set up; logging also does this lazily.
void SetUpEngineLogger();
// Releases the logger; a later log call sets it up again.
void ReleaseEngineLogger();
// True between set-up and release.
bool EngineLoggerIsSetUp();

// The folder of "DLM.log": the console user's log folder (folder table,
// number 39) + "/Vorella/ZEP/VelnaDownload". Missing folders are created
// 0755, never through a symbolic link, and handed to the console user when
// root creates them. False when the folder cannot be had.
[[nodiscard]] bool EngineLogFolder(std::string& out);

void LogV(int level, const char* format, va_list arguments);
void LogTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dle
