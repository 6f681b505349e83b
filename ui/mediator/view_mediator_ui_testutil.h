#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "startup/config/config_xml.h"
#include "startup/products/esd_meta_data.h"
#include "testing/sandbox.h"
#include "testing/util_log_recorder.h"
#include "ui/mediator/view_mediator_desktop.h"
#include "ui/mediator/view_mediator_ui.h"
#include "ui/progress/os_bar_progress_control.h"
#include "ui/testsupport/fake_ui_application_testutil.h"
#include "ui/testsupport/recording_html_view_testutil.h"
#include "workflows/gateway/message_gateway.h"

class AnalyticsManager;

namespace velna::ui_testing {

// One message to the workflow.
struct Sent {
  std::string name;
  std::string data;
};

// A JSON text parsed (a test failure when it is not JSON).
Json::Value ParseJsonText(const std::string& text);
// messageData of an error: errorCode, isResumable, then `extra` children of
// errorData.
std::string ErrorMessageData(const std::string& code, bool resumable,
                             const std::string& extra = "");

// The desktop without a display: records "browse <start path>", "open <url>
// <0|1>" and "file <path>"; the folder chooser answers as scripted.
class RecordingDesktop : public ViewMediatorDesktop {
 public:
  struct Record {
    std::mutex mutex;
    std::vector<std::string> calls;
    double scale = 1.0;
    bool chooserResult = true;
    std::string chooserPath;  // empty: the start path stays
    std::string chooserCode = "0";
    std::string chooserTitle;        // the title the chooser was given
    std::string chooserButtonTitle;  // and its button's
    std::string chooserCancelTitle;  // and its cancel button's
    UIWindow* chooserParent = nullptr;
  };

  explicit RecordingDesktop(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  double screenScaleFactor() override;
  bool browseForFolder(std::string& path, std::string& errorCode, const std::string& title,
                       const std::string& buttonTitle, const std::string& cancelTitle,
                       UIWindow* parent) override;
  bool openURL(const std::string& url, bool addTrackingQuery) override;
  bool showFileInFolder(const std::string& path) override;

 private:
  std::shared_ptr<Record> record_;
};

// The application's progress strip while it lives: keeps every value shown
// (0 for a hidden bar).
class RecordingProgressStrip : public VORERaruz::UIUtils::ProgressStrip {
 public:
  void setBar(bool visible, double value, double maximum) override;
  std::vector<int> values() const;

 private:
  mutable std::mutex mutex_;
  std::vector<int> values_;
};

// Records every message that a gateway posts to the workflow (channel 1).
// One recorder at a time (the gateway's callback is a plain function).
class WorkflowRecorder {
 public:
  explicit WorkflowRecorder(MessageGateway& gateway);
  ~WorkflowRecorder();
  WorkflowRecorder(const WorkflowRecorder&) = delete;
  WorkflowRecorder& operator=(const WorkflowRecorder&) = delete;

  std::vector<Sent> Messages() const;
  std::vector<std::string> Names() const;
  void Clear();
};

// The window mediator without a display: a sandbox, a recording of the log,
// of the web views, of the progress strip and of what goes to the workflow,
// one product "VLNA" 1.0 named "Velna Draw" as the current product.
class ViewMediatorUITestBase : public ::testing::Test {
 protected:
  ViewMediatorUITestBase();
  ~ViewMediatorUITestBase() override;

  // A mediator of `mode` whose window has launched (the views exist).
  std::unique_ptr<ViewMediatorUI> Make(int mode, AnalyticsManager* analytics = nullptr);
  // The same after the page's "documentReady"; the workflow's record is
  // cleared afterwards.
  std::unique_ptr<ViewMediatorUI> MakeLoaded(int mode, AnalyticsManager* analytics = nullptr);

  // The page messages of the main view; ClearPages forgets them.
  std::vector<Sent> Pages() const;
  void ClearPages();
  // The names of Pages().
  std::vector<std::string> PageNames() const;
  std::vector<std::string> DesktopCalls() const;
  bool CloseButtonEnabled() const { return app_->mainWindow().closeButtonEnabled(); }

  velna::testing::ScopedSandboxRoot sandbox_;
  VORERaruz::testing::UtilLogRecorder log_;
  velna::testing::ScopedRecordingHtmlViews views_;
  std::shared_ptr<RecordingProgressStrip> strip_ = std::make_shared<RecordingProgressStrip>();
  MessageGateway gateway_;
  WorkflowRecorder workflow_{gateway_};
  ConfigXml config_;
  ESDMetaData list_{&config_};
  std::shared_ptr<RecordingDesktop::Record> desktop_ =
      std::make_shared<RecordingDesktop::Record>();
  // Set before Make: the mediator gets the session's desktop (the product's)
  // instead of the recording.
  bool sessionDesktop_ = false;
  velna::testing::FakeUIApplication* app_ = nullptr;
  std::shared_ptr<velna::testing::RecordingHtmlView> main_;
  std::shared_ptr<velna::testing::RecordingHtmlView> zul_;
  size_t pagesSeen_ = 0;
};

}  // namespace velna::ui_testing
