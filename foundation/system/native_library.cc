/*
 * Wraps dlopen, dlsym and dlclose around a single handle, whose being null or not is the object's
 * whole state. Also holds a small helper that builds a list of component errors.
 */
#include "foundation/system/native_library.h"

#include <dlfcn.h>

#include "foundation/logging/util_log.h"

namespace VORERaruz {

NativeLibrary::~NativeLibrary() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

bool NativeLibrary::loadLibraryWithPath(const std::string& path) {
  if (handle_) return true;
  handle_ = dlopen(path.c_str(), RTLD_NOW);
  if (!handle_) {
    // dlerror describes the latest failure and clears it, so it is read once, before any other dl
    // call.
    const char* error = dlerror();
    UtilLog(40, "NativeLibrary", "Unable to load library at path: %s. Error: %s",
            path.c_str(), error ? error : "");
    return false;
  }
  return true;
}

void* NativeLibrary::getMethodHandle(const char* symbol) const {
  if (!handle_ || !symbol) return nullptr;
  return dlsym(handle_, symbol);
}

bool NativeLibrary::unloadLibrary() {
  if (!handle_) return false;
  // The handle is kept when closing fails, so isLoaded() stays true and the destructor tries
  // again.
  if (dlclose(handle_) != 0) return false;
  handle_ = nullptr;
  return true;
}

namespace ErrorUtils {

// Adding ("Net", 12) to "PDM:3" gives "Net:12,PDM:3"; the comma is added only when the list
// already has an entry.
void AddComponentError(const std::string& component, int code, std::string& errorList) {
  std::string entry = component + ":" + std::to_string(code);
  if (!errorList.empty()) entry += ",";
  errorList = entry + errorList;
}

}  // namespace ErrorUtils
}  // namespace VORERaruz
