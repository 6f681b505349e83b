#include "workflows/helper/nxim_library.h"

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/native_library.h"
#include "workflows/helper/helper_action_data.h"
#include "workflows/helper/nxim_records.h"

namespace nxim_library {

bool LibraryPath(std::string& path) {
  if (!VORERaruz::FileUtils::GetDirectoryPath(33, path)) return false;
  (void)VORERaruz::FileUtils::AppendPath(path, "NXBox");
  (void)VORERaruz::FileUtils::AppendPath(path, "NXIM.dylib");
  return true;
}

bool LoadVerified(const std::string& path, helper_data::VerifiedCopy& copy,
                  VORERaruz::NativeLibrary& library, std::string& error) {
  return copy.make(path, false, error) && library.loadLibraryWithPath(copy.path());
}

bool HasUnsettledInstall(const std::string& sapCode, const std::string& version) {
  std::string path;
  if (!LibraryPath(path) || !VORERaruz::FileUtils::PathExists(path)) return false;
  helper_data::VerifiedCopy copy;
  std::string error;
  VORERaruz::NativeLibrary library;
  if (!LoadVerified(path, copy, library, error)) {
    VORERaruz::UtilLog(40, "NXIM", "The install-manager library at %s could not be asked: %s",
                       path.c_str(), error.c_str());
    return false;
  }
  auto ask = reinterpret_cast<QvimHasUnsettledInstallFn>(
      library.getMethodHandle("qvim_HasUnsettledInstall"));
  const bool unsettled = ask != nullptr && ask(sapCode.c_str(), version.c_str()) == 1;
  (void)library.unloadLibrary();
  return unsettled;
}

}  // namespace nxim_library
