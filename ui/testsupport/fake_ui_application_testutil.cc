/*
 * Plays the application and its windows with flags and counters instead of a toolkit. The client
 * given to initViewMediator() hears of the launch when run() starts, and terminate() asks it
 * before a quit counts. It is held as a plain pointer and not owned, so it must outlive those
 * calls.
 */
#include "ui/testsupport/fake_ui_application_testutil.h"

namespace velna::testing {

void FakeUIWindow::setTitle(const std::string& title) {
  std::lock_guard<std::mutex> lock(mutex_);
  title_ = title;
}

std::string FakeUIWindow::title() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return title_;
}

// The addresses of two int members serve as view handles: distinct and non-null, but with no
// widget behind them.
FakeUIApplication::FakeUIApplication()
    : mainWindow_(&mainViewToken_), zulType3Window_(&zulType3ViewToken_) {}

bool FakeUIApplication::run() {
  if (client_) client_->onApplicationDidFinishLaunching();
  if (whileRunning) whileRunning();
  return true;
}

void FakeUIApplication::showZulType3Window() {
  mainWindow_.orderOut();
  zulType3Window_.makeKeyAndOrderFront();
}

void FakeUIApplication::hideZulType3Window() {
  zulType3Window_.orderOut();
  mainWindow_.makeKeyAndOrderFront();
}

void FakeUIApplication::localizeMenu(
    const std::function<std::string(const std::string&)>& lookup) {
  for (std::string& item : menu) {
    if (item == "-") continue;
    // The key comes from the current title, so once "Quit" has become "Beenden" a second call asks
    // for "MenuBeenden".
    std::string text = lookup("Menu" + item);
    if (!text.empty()) item = text;
  }
}

void FakeUIApplication::bringToFront() {
  ++bringToFrontCount_;
  mainWindow_.makeKeyAndOrderFront();
}

void FakeUIApplication::terminate() {
  if (!client_) return;
  if (client_->canQuitNow()) {
    ++terminations_;
  } else {
    client_->handleQuitRequest();
  }
}

void FakeUIApplication::showErrorDialog(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  errorDialogs_.push_back(message);
}

std::vector<std::string> FakeUIApplication::errorDialogs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errorDialogs_;
}

}  // namespace velna::testing
