#pragma once

#include <string>

namespace VORERaruz {

// A shared library loaded at run time. One owner; the library stays loaded
// until unloadLibrary() or destruction, so keep the object alive while any
// thread may call into the library.
class NativeLibrary {
 public:
  NativeLibrary() = default;
  ~NativeLibrary();
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  // Loads the library with every symbol bound now. When a library is already
  // loaded this returns true and ignores `path`.
  bool loadLibraryWithPath(const std::string& path);

  // The symbol's address, or null (also when nothing is loaded).
  void* getMethodHandle(const char* symbol) const;

  bool isLoaded() const { return handle_ != nullptr; }

  // False when nothing is loaded or closing fails (the handle is then kept).
  bool unloadLibrary();

 private:
  void* handle_ = nullptr;
};

namespace ErrorUtils {

// Prepends "<component>:<code>" to the comma-separated `errorList`, so the
// list reads newest first.
void AddComponentError(const std::string& component, int code, std::string& errorList);

}  // namespace ErrorUtils
}  // namespace VORERaruz
