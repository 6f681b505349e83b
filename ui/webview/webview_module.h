#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "ui/webview/html_view.h"

namespace VORERaruz::UIUtils {

// The WebKitGTK view lives in a module of its own, "VelnaWebView.so", beside
// the executable in the bundle (Contents/MacOS), so that only a window run
// loads WebKitGTK and its libraries: silent runs and the elevated copy never
// pay for them. The module takes the executable's own logging, main thread,
// proxy credentials and file helpers from the executable, which exports them
// (app/install_exports.list).
constexpr const char* kWebViewModuleName = "VelnaWebView.so";
// The module's one entry: void VelnaWebViewMakeBackend(
// std::unique_ptr<HtmlViewBackend>* backend).
constexpr const char* kWebViewModuleEntry = "VelnaWebViewMakeBackend";

// The product's view backend: the WebKitGTK view, from the module (loaded at
// the first call, never unloaded) or linked into this program (test
// programs link it directly). Null, with a log line at level 50 naming the
// module and the reason, when the module is missing, refused or does not load.
std::unique_ptr<HtmlViewBackend> MakeModuleHtmlViewBackend();

// Opens the module at `path` for loading when it is a regular file (not a
// link) of `owner`, writable by its owner alone: a descriptor (close-on-exec),
// or -1 with `reason` set.
int OpenWebViewModule(const std::string& path, uid_t owner, std::string& reason);

}  // namespace VORERaruz::UIUtils
