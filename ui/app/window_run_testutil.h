#pragma once

// The window mediator over the real toolkit in a test: the GTK application
// and the WebKitGTK views under Xvfb, the tester library in place, the
// bundle's main page and dictionary written by the test.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "startup/config/config_xml.h"
#include "startup/products/esd_meta_data.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"
#include "ui/mediator/view_mediator_ui.h"
#include "ui/mediator/view_mediator_ui_testutil.h"
#include "workflows/gateway/message_gateway.h"

namespace velna::ui_testing {

// Waits on the calling (worker) thread until `done` holds.
bool WaitFor(const std::function<bool()>& done, int seconds = 90);

// The visible top-level window whose title is `title`, or null. Main thread.
GtkWidget* WindowTitled(const std::string& title);

// Asks the visible window titled `title` to close, as its close button
// does. Any thread but the main one.
void CloseWindowTitled(const std::string& title);

class WindowRunTestBase : public ::testing::Test {
 protected:
  void SetUp() override;

  // The dictionary of the bundle, written by SetUp (before the mediator).
  static const char* Dictionary();

  std::unique_ptr<ViewMediatorUI> MakeMediator();
  int Count(const std::string& name);

  // Runs `script` in the page of the view registered as `view` through the
  // tester library and returns its result ("" when it gave none). Any thread
  // but the main one, while the mediator runs.
  std::string RunScript(const std::string& view, const std::string& script);

  velna::testing::ScopedNoProxyEnvironment noProxy_;
  velna::testing::ScopedSandboxRoot sandbox_;
  VORERaruz::testing::UtilLogRecorder log_;
  velna::testing::TempDir media_;
  velna::testing::TempDir tester_;
  std::vector<std::string> arguments_;
  std::vector<char*> argv_;
  std::string bundle_;
  MessageGateway gateway_;
  WorkflowRecorder workflow_{gateway_};
  ConfigXml config_;
  ESDMetaData list_{&config_};
  std::shared_ptr<RecordingDesktop::Record> desktop_ =
      std::make_shared<RecordingDesktop::Record>();
};

}  // namespace velna::ui_testing
