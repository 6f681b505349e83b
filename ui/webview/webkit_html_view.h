#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/webview/html_view.h"

namespace VORERaruz::UIUtils {

// The product's view: a WebKitWebView in the shared ephemeral session of the
// process (nothing on disk), with the page bridge, the load reports, the
// proxy answers and the navigation rules that HtmlView documents. Proxies
// come from http_proxy, https_proxy, all_proxy and no_proxy (read at each
// view's creation); without them there is none. The developer extras and the
// context menu are on only when the marker file "webview.debug" lies in the
// maker's machine-wide support folder.
std::unique_ptr<HtmlViewBackend> MakeWebKitHtmlViewBackend();

// Where a link that asks for a new window goes (http and https links only):
// the default browser unless set. Empty brings the default back. Any thread;
// the opener is called on the main thread.
using NewWindowOpener = std::function<void(const std::string& url)>;
void SetNewWindowOpener(NewWindowOpener opener);

}  // namespace VORERaruz::UIUtils
