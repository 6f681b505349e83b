/*
 * Test support that runs a window mediator without a display and keeps what it sends out. Workflow
 * messages reach a file-wide list through the gateway's callback, desktop calls go to a record
 * shared with the test, and page messages are read back from the recorded main view. The fixture's
 * Make builds and launches the mediator and must run before the page helpers, which dereference
 * main_. MakeLoaded goes on to report the page as ready, then drops what loading produced.
 */
#include "ui/mediator/view_mediator_ui_testutil.h"

#include "foundation/xml/xml_parser.h"
#include "startup/config/json_helpers.h"
#include "startup/testsupport/product_list_testutil.h"
#include "workflows/gateway/message_gateway.h"

namespace velna::ui_testing {
namespace {

// Guards g_messages, which RecordMessage fills and WorkflowRecorder copies or clears.
std::mutex g_mutex;
std::vector<Sent> g_messages;

void RecordMessage(int channel, const std::string& envelope) {
  if (channel != MessageGateway::kChannelWorkflow) return;
  VORERaruz::XMLParser parser;
  Sent sent;
  // An envelope that does not parse is still recorded, with an empty name and empty data, so it
  // shows up in the count.
  if (parser.initWithXMLString(envelope)) {
    (void)parser.stringValueForXQuery("/BootStrapMsg/MsgName", sent.name);
    (void)parser.stringValueForXQuery("/BootStrapMsg/MsgData", sent.data);
  }
  // Taken only after parsing, so the lock covers just the append.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_messages.push_back(sent);
}

}  // namespace

Json::Value ParseJsonText(const std::string& text) {
  Json::Value value;
  // EXPECT_TRUE does not stop the test; the caller then gets whatever ParseJson left in value.
  EXPECT_TRUE(ParseJson(text, value)) << text;
  return value;
}

// The pieces are joined without escaping, so code must already be valid XML text and extra may
// hold whole elements.
std::string ErrorMessageData(const std::string& code, bool resumable,
                             const std::string& extra) {
  return "<messageData><errorData><errorCode>" + code + "</errorCode><isResumable>" +
         (resumable ? "true" : "false") + "</isResumable>" + extra +
         "</errorData></messageData>";
}

double RecordingDesktop::screenScaleFactor() {
  // The scale is read on each call, so a test can change it after the mediator exists.
  std::lock_guard<std::mutex> lock(record_->mutex);
  return record_->scale;
}

bool RecordingDesktop::browseForFolder(std::string& path, std::string& errorCode,
                                       const std::string& title, const std::string& buttonTitle,
                                       const std::string& cancelTitle, UIWindow* parent) {
  std::lock_guard<std::mutex> lock(record_->mutex);
  // Must come before path is overwritten below, because the record is to show the start path.
  record_->calls.push_back("browse " + path);
  record_->chooserTitle = title;
  record_->chooserButtonTitle = buttonTitle;
  record_->chooserCancelTitle = cancelTitle;
  record_->chooserParent = parent;
  // Applied whatever chooserResult says, so a scripted failure can still change the path.
  if (!record_->chooserPath.empty()) path = record_->chooserPath;
  errorCode = record_->chooserCode;
  return record_->chooserResult;
}

bool RecordingDesktop::openURL(const std::string& url, bool addTrackingQuery) {
  std::lock_guard<std::mutex> lock(record_->mutex);
  record_->calls.push_back("open " + url + (addTrackingQuery ? " 1" : " 0"));
  return true;
}

bool RecordingDesktop::showFileInFolder(const std::string& path) {
  std::lock_guard<std::mutex> lock(record_->mutex);
  record_->calls.push_back("file " + path);
  return true;
}

// The value is truncated, so 42.9 is kept as 42, and the maximum is ignored. A hidden bar and a
// visible one at 0 look the same in the record.
void RecordingProgressStrip::setBar(bool visible, double value, double) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.push_back(visible ? static_cast<int>(value) : 0);
}

std::vector<int> RecordingProgressStrip::values() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}

WorkflowRecorder::WorkflowRecorder(MessageGateway& gateway) {
  // The list is global, so it is emptied before the callback is registered to start this recorder
  // at zero.
  Clear();
  (void)gateway.setCallback("", &RecordMessage);
}

WorkflowRecorder::~WorkflowRecorder() { Clear(); }

std::vector<Sent> WorkflowRecorder::Messages() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_messages;
}

std::vector<std::string> WorkflowRecorder::Names() const {
  std::vector<std::string> names;
  // Goes through Messages(), which returns a copy, so the lock is not held while the names are
  // collected.
  for (const Sent& sent : Messages()) names.push_back(sent.name);
  return names;
}

void WorkflowRecorder::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_messages.clear();
}

ViewMediatorUITestBase::ViewMediatorUITestBase() {
  // The strip is set application-wide, so the destructor has to withdraw it again.
  VORERaruz::UIUtils::SetApplicationProgressStrip(strip_);
  velna::startup_testing::TestProduct product("VLNA", "1.0");
  product.name = "Velna Draw";
  EXPECT_TRUE(velna::startup_testing::FillProductList(list_, {product}));
  list_.name = "Velna Draw";
  list_.version = "1.0";
}

ViewMediatorUITestBase::~ViewMediatorUITestBase() {
  // Runs before the members are destroyed, while strip_ still exists.
  VORERaruz::UIUtils::SetApplicationProgressStrip(nullptr);
}

std::unique_ptr<ViewMediatorUI> ViewMediatorUITestBase::Make(int mode,
                                                             AnalyticsManager* analytics) {
  auto app = std::make_unique<velna::testing::FakeUIApplication>();
  // Taken before std::move empties app. app_ does not own the object and is usable only as long as
  // its new owner keeps it.
  app_ = app.get();
  // Views made earlier in the same test stay counted: with 2 already there, this mediator's views
  // are numbers 2 and 3.
  const size_t before = views_.views().size();
  // The recording desktop shares desktop_ with the fixture, so a test can script answers and read
  // calls after the mediator has taken the object.
  auto mediator = std::make_unique<ViewMediatorUI>(
      &gateway_, &config_, mode, analytics, &list_, std::move(app),
      sessionDesktop_ ? nullptr : std::make_unique<RecordingDesktop>(desktop_));
  app_->initViewMediator(mediator.get());
  mediator->onApplicationDidFinishLaunching();
  // Looked up only after the launch, which creates the views, and in creation order: main view
  // first.
  main_ = views_.view(before);
  zul_ = views_.view(before + 1);
  EXPECT_TRUE(main_ && zul_);
  // The new main view has its own message list, so a mark left from an earlier one would skip
  // messages.
  pagesSeen_ = 0;
  return mediator;
}

std::unique_ptr<ViewMediatorUI> ViewMediatorUITestBase::MakeLoaded(
    int mode, AnalyticsManager* analytics) {
  auto mediator = Make(mode, analytics);
  EXPECT_TRUE(main_->pageSends("documentReady", ""));
  EXPECT_TRUE(mediator->isUILoaded());
  // Both records are emptied after loading, so a test sees only what its own steps cause.
  workflow_.Clear();
  ClearPages();
  return mediator;
}

std::vector<Sent> ViewMediatorUITestBase::Pages() const {
  std::vector<Sent> pages;
  const auto all = main_->messagesToPage();
  // pagesSeen_ is an offset into the view's full list: with 5 messages and a mark of 3, those at
  // index 3 and 4 are returned.
  for (size_t i = pagesSeen_; i < all.size(); ++i)
    pages.push_back({all[i].first, all[i].second});
  return pages;
}

// Only moves the mark; the view's own list stays whole.
void ViewMediatorUITestBase::ClearPages() { pagesSeen_ = main_->messagesToPage().size(); }

std::vector<std::string> ViewMediatorUITestBase::PageNames() const {
  std::vector<std::string> names;
  for (const Sent& sent : Pages()) names.push_back(sent.name);
  return names;
}

std::vector<std::string> ViewMediatorUITestBase::DesktopCalls() const {
  // The same mutex that the RecordingDesktop methods hold while they append.
  std::lock_guard<std::mutex> lock(desktop_->mutex);
  return desktop_->calls;
}

}  // namespace velna::ui_testing
