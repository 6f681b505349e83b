#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ui/app/ui_application.h"

namespace velna::testing {

// A window without a display: keeps what it is told.
class FakeUIWindow : public UIWindow {
 public:
  explicit FakeUIWindow(void* contentView) : contentView_(contentView) {}
  void setTitle(const std::string& title) override;
  std::string title() const override;
  void setCloseButtonEnabled(bool enable) override { closeButtonEnabled_ = enable; }
  bool closeButtonEnabled() const override { return closeButtonEnabled_; }
  void makeKeyAndOrderFront() override {
    visible_ = true;
    ++frontCount_;
  }
  void orderOut() override { visible_ = false; }
  bool isVisible() const override { return visible_; }
  void* contentView() override { return contentView_; }
  void* nativeWindow() override { return nativeWindow_; }
  // A toolkit window of the test's own for the dialogs (none by default).
  void setNativeWindow(void* window) { nativeWindow_ = window; }
  int frontCount() const { return frontCount_; }

 private:
  void* contentView_;
  void* nativeWindow_ = nullptr;
  mutable std::mutex mutex_;
  std::string title_;
  std::atomic<bool> closeButtonEnabled_{true};
  std::atomic<bool> visible_{false};
  std::atomic<int> frontCount_{0};
};

// An application without a display for tests of the window mediator. run()
// calls the client's onApplicationDidFinishLaunching, then runs `whileRunning`
// (set by the test) as the loop's body and returns true; terminate() asks the
// client as the real one does. The menu is a flat list of item titles
// ("-" for a separator) that localizeMenu rewrites.
class FakeUIApplication : public UIApplication {
 public:
  FakeUIApplication();

  void initViewMediator(UIApplicationClient* client) override { client_ = client; }
  bool run() override;
  UIWindow* window() override { return &mainWindow_; }
  UIWindow* zulType3Window() override { return &zulType3Window_; }
  void* mainView() override { return &mainViewToken_; }
  void* zulType3MainView() override { return &zulType3ViewToken_; }
  void showZulType3Window() override;
  void hideZulType3Window() override;
  void localizeMenu(const std::function<std::string(const std::string&)>& lookup) override;
  void bringToFront() override;
  void terminate() override;
  void showErrorDialog(const std::string& message) override;
  void closeDialogs() override { ++dialogClosings_; }

  // What the loop does between launch and return; none by default.
  std::function<void()> whileRunning;
  // Titles of the menu items; localizeMenu rewrites them.
  std::vector<std::string> menu{"Velna Installer", "About", "-", "Quit"};

  UIApplicationClient* client() const { return client_; }
  FakeUIWindow& mainWindow() { return mainWindow_; }
  FakeUIWindow& zulWindow() { return zulType3Window_; }
  int bringToFrontCount() const { return bringToFrontCount_; }
  // Quit requests that the client let through.
  int terminations() const { return terminations_; }
  // The message of every error alert shown.
  std::vector<std::string> errorDialogs() const;
  // Calls of closeDialogs.
  int dialogClosings() const { return dialogClosings_; }

 private:
  UIApplicationClient* client_ = nullptr;
  int mainViewToken_ = 0;
  int zulType3ViewToken_ = 0;
  FakeUIWindow mainWindow_;
  FakeUIWindow zulType3Window_;
  std::atomic<int> bringToFrontCount_{0};
  std::atomic<int> terminations_{0};
  std::atomic<int> dialogClosings_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> errorDialogs_;
};

}  // namespace velna::testing
