/*
 * Keeps the process-wide tool configuration behind a mutex and works out which attach method can
 * run here by probing privileges, devices and executables. Readers get a copy, so no lock is held
 * while a tool runs or a probe is made.
 */
#include "foundation/diskimage/disk_image_tools.h"

#include <unistd.h>

#include <mutex>

namespace velna::diskimage {
namespace {

std::mutex& ConfigMutex() {
  // Created on first use, so it also works during the static initialisation of other files.
  static std::mutex mutex;
  return mutex;
}

ToolConfig& Config() {
  static ToolConfig config;
  return config;
}

bool Executable(const std::string& path) {
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

bool Usable(AttachMethod method, const ToolConfig& config) {
  switch (method) {
    case AttachMethod::kLoop:
      return geteuid() == 0 && access("/dev/loop-control", R_OK | W_OK) == 0 &&
             Executable(config.mount) && Executable(config.umount);
    case AttachMethod::kFuse:
      return access("/dev/fuse", R_OK | W_OK) == 0 && Executable(config.squashfuse) &&
             Executable(FusermountProgram(config));
    case AttachMethod::kAuto:
      return Usable(AttachMethod::kLoop, config) || Usable(AttachMethod::kFuse, config);
  }
  // Reached only for a value outside the enumerators.
  return false;
}

}  // namespace

void SetToolConfig(const ToolConfig& config) {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  Config() = config;
}

ToolConfig GetToolConfig() {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  return Config();
}

bool CanAttach(AttachMethod method) { return Usable(method, GetToolConfig()); }

AttachMethod ResolveMethod(const ToolConfig& config) {
  // An explicit choice is returned unprobed, so a caller may get a method that cannot work here.
  if (config.method != AttachMethod::kAuto) return config.method;
  if (Usable(AttachMethod::kLoop, config)) return AttachMethod::kLoop;
  if (Usable(AttachMethod::kFuse, config)) return AttachMethod::kFuse;
  return AttachMethod::kAuto;
}

std::string FusermountProgram(const ToolConfig& config) {
  if (!config.fusermount.empty()) return config.fusermount;
  // Falls back to the older name without checking that it exists; Usable does that check.
  return Executable("/usr/bin/fusermount3") ? "/usr/bin/fusermount3" : "/usr/bin/fusermount";
}

}  // namespace velna::diskimage
