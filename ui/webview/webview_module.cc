// Loading the WebKitGTK view's module at the first view's creation.
#include "ui/webview/webview_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/base/scoped_fd.h"
#include "foundation/logging/util_log.h"
#include "ui/webview/html_view_proxy_manager.h"

namespace VORERaruz::UIUtils {

// Linked into the test programs only; the executable takes it from the module.
[[gnu::weak]] std::unique_ptr<HtmlViewBackend> MakeWebKitHtmlViewBackend();

namespace {

constexpr const char* kComponent = "HtmlView";

using MakeBackendFunction = void (*)(std::unique_ptr<HtmlViewBackend>*);

// The module uses the proxy credentials' state, which nothing else in the
// executable uses: kept here so that the executable holds (and exports) the
// one copy.
[[gnu::used]] void* const kKeptForTheModule[] = {
    reinterpret_cast<void*>(&HTMLViewProxyManager::getProxyCredentials)};

std::string ModulePath() {
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  // Never a name that the current folder would resolve.
  if (length <= 0) return "";
  std::string path(self, static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + kWebViewModuleName;
}

// The module's entry, or null with `reason` set.
MakeBackendFunction LoadModule(const std::string& path, std::string& reason) {
  struct stat self {};
  if (stat("/proc/self/exe", &self) != 0) {
    reason = std::string("the executable: ") + std::strerror(errno);
    return nullptr;
  }
  velna::ScopedFd fd(OpenWebViewModule(path, self.st_uid, reason));
  if (!fd) return nullptr;
  // Loaded through the descriptor: what was checked is what is loaded.
  void* handle =
      dlopen(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    reason = error ? error : "dlopen failed";
    return nullptr;
  }
  auto entry = reinterpret_cast<MakeBackendFunction>(dlsym(handle, kWebViewModuleEntry));
  if (entry == nullptr) {
    const char* error = dlerror();
    reason = error ? error : "no entry";
  }
  return entry;
}

}  // namespace

int OpenWebViewModule(const std::string& path, uid_t owner, std::string& reason) {
  velna::ScopedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    reason = std::strerror(errno);
    return -1;
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = "not a regular file";
  } else if (info.st_uid != owner) {
    reason = "not owned by the executable's owner";
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "writable by others than its owner";
  } else {
    return fd.release();
  }
  return -1;
}

std::unique_ptr<HtmlViewBackend> MakeModuleHtmlViewBackend() {
  if (&MakeWebKitHtmlViewBackend != nullptr) return MakeWebKitHtmlViewBackend();
  static std::mutex mutex;
  static MakeBackendFunction entry = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (entry == nullptr) {
      const std::string path = ModulePath();
      std::string reason;
      entry = LoadModule(path, reason);
      if (entry == nullptr) {
        UtilLog(50, kComponent, "Could not load the web view module %s: %s", path.c_str(),
                reason.c_str());
        return nullptr;
      }
    }
  }
  std::unique_ptr<HtmlViewBackend> backend;
  entry(&backend);
  return backend;
}

}  // namespace VORERaruz::UIUtils
