/*
 * Builds the script element of a test page that posts made-up load reports and bridge messages for
 * a list of addresses.
 */
#include "ui/testsupport/page_forgery_testutil.h"

namespace velna::ui_testing {

std::string PageForgeryScript(const std::string& addresses) {
  // The addresses go in as JavaScript source, without quoting or escaping: ["a", "b"] makes
  // forge() run its posts for both. Each attempt has its own try, so a missing handler does not
  // stop the rest. The page's own load event enters the same listener at once; `again` is set
  // before it, or the listener would call itself without end.
  return "<script>\nvar forgeries = " + addresses + ";\n" + R"(function forge() {
  var handlers = (window.webkit && window.webkit.messageHandlers) || {};
  forgeries.forEach(function (address) {
    ["velnaPageBridge", "velnaFrameLoads"].forEach(function (name) {
      try { handlers[name].postMessage(address); } catch (e) {}
      try {
        handlers[name].postMessage(
            JSON.stringify({method: "frameLoaded", arguments: [address]}));
      } catch (e) {}
    });
    try { JSObject.messageFromHtml("frameLoaded", address); } catch (e) {}
    try { JSObject.messageFromHtml("signInComplete", address); } catch (e) {}
  });
}
forge();
history.replaceState(null, "", location.pathname + "?device_token=FORGED");
var again = false;
window.addEventListener("load", function () {
  forge();
  if (!again) {
    again = true;
    window.dispatchEvent(new Event("load"));
    fetch(location.href);
  }
  document.body.dataset.done = "yes";
});
</script>)";
}

}  // namespace velna::ui_testing
