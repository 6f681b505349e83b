#pragma once

#include <string>

namespace velna::ui_testing {

// The script of a hostile page or frame for the tests of the web views. Its
// forge() posts a load report of each address of `addresses` (a JavaScript
// expression of an array of texts) to every handler a page might try, in
// every shape, and sends it as bridge messages; it runs at once and again at
// the page's load event. In between, the page changes its own address
// (history.replaceState to "?device_token=FORGED"); at the load event it also
// dispatches a load event of its own and fetches its own address, then sets
// document.body.dataset.done to "yes".
std::string PageForgeryScript(const std::string& addresses);

}  // namespace velna::ui_testing
