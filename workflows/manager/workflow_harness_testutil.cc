/*
 * Runs a real WorkflowManager among scripted surroundings. A message posted to the gateway comes
 * back through Route, is recorded, and goes by channel to the view callback, the manager or the
 * helper. The scripted helper answers on its own thread, and its answers return to the manager
 * over the workflow channel. ScriptedHandlers replaces the work of the states with short steps
 * that use these same messages and take chosen results from Script. Messages find their harness
 * through one global pointer, so one harness may live at a time.
 */
#include "workflows/manager/workflow_harness_testutil.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>

#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_parser.h"
#include "startup/utils/nxbs_utils.h"

namespace velna::workflow_testing {
namespace {

// The gateway callbacks are static functions without a context argument, so they find the harness
// here. It is atomic because messages are routed on several threads.
std::atomic<WorkflowHarness*> g_harness{nullptr};

std::string ErrorData(int code, bool resumable) {
  std::string data;
  NXBSUtils::createErrorMessageData(data, code, resumable, "", "");
  return data;
}

std::string Data(const std::map<std::string, std::string>& fields) {
  std::string data;
  NXBSUtils::createMessageDataFromMap(data, fields);
  return data;
}

bool IsNoConnection(int code) {
  return code == 5 || code == 65 || code == 66 || code == 68 || code == 178;
}

// ---- Scripted handlers ------------------------------------------------------------

int CheckNetwork(WorkflowManager& m, Script& script) {
  // Without a scripted code the check yields 0, which takes the online path at the end.
  const int code = script.next(HandlerId::kCheckNetwork, 0);
  if (IsNoConnection(code)) {
    // These modes ask the user, and the answer becomes the event of the state. The other modes
    // hand the offline event straight to the state machine.
    if (m.mode() == 2 || m.mode() == 5 || m.mode() == 6) {
      return m.requestUserAction("showNoNetworkScreen", "");
    }
    return WorkflowManager::kEventOffline;
  }
  if (code == 190 || code == 191) return m.requestUserAction("showProxyAlert", "");
  // Reached by every code not handled above, not only by 0.
  m.setProxyCredentials();
  return WorkflowManager::kEventOnline;
}

int SignIn(WorkflowManager& m) {
  // The function ends by returning the result field, so the value set here stands unless something
  // changes it during the waits below.
  m.setResult(WorkflowManager::kEventOnline);
  std::string data;
  NXBSUtils::createMessageData(data, "zulURL", "https://signin.velna.test/device");
  if (m.requestUserAction("showZULScreen", data) == WorkflowManager::kEventProxyError) {
    (void)m.requestUserAction("showProxyAlert", "");
  }
  return m.result();
}

int Options(WorkflowManager& m, const char* screen) {
  // With the options switched off no screen is sent and nothing is waited for.
  if (!m.config()->isShowInstallOptions()) return WorkflowManager::kEventDefault;
  return m.requestUserAction(screen, "");
}

// Sends a request to the helper; after a cancel (or a retry of the state, or
// a skipped product) the request is cancelled and its answer awaited too.
int HelperStep(WorkflowManager& m, const char* request, const std::string& data,
               bool cancellable) {
  (void)m.beginHelperAction();
  // The action has to be open before the request goes out, because the helper answers on another
  // thread and may do so before the wait below is reached.
  m.sendMessage(MessageGateway::kChannelOtherProcess, request, data);
  // Gives the product a starting report before the helper's own. In mode 0, with the desktop
  // application's weight at 0.3, it shows as 0 + 30 = 30.
  if (std::string(request) == "installNXProduct") m.progressTracker().sendProgress(0, -1, "");
  (void)m.waitForHelperAction();
  // Read after the wait, because the product may be marked as skipped while the request is
  // running.
  const bool skipped =
      m.metaData()->currentProduct != nullptr && m.metaData()->currentProduct->skipped;
  // A cancellable request is followed by "cancelNXProduct" with the same data. One that is not
  // cancellable gets no such message; after a cancel the step waits once more, so the running
  // request can still finish before the state ends.
  if (cancellable &&
      (m.isCancelled() || m.result() == WorkflowManager::kEventRepeat || skipped)) {
    (void)m.requestHelperAction("cancelNXProduct", data);
  } else if (!cancellable && m.isCancelled()) {
    (void)m.waitForHelperAction();
  }
  return m.result();
}

int InstallProduct(WorkflowManager& m) {
  // The lock is held across the whole helper step and released before returning. A failure to get
  // it marks the test as failed but does not stop the step.
  if (!m.zepInstallationLock().acquireLock()) ADD_FAILURE() << "installation lock held";
  const ESDProductInfo* product = m.metaData()->currentProduct;
  // A product of neither installer type sends no request and passes on the result that was already
  // set.
  int result = m.result();
  if (product->installerType == ESDProductInfo::kThirdParty) {
    result =
        HelperStep(m, "installThirdPartyProduct", Data({{"path", "/opt/tool/install"}}), false);
  } else if (product->installerType == ESDProductInfo::kNX) {
    result =
        HelperStep(m, "installNXProduct", Data({{"driverXMLData", "<DriverInfo/>"}}), true);
  }
  (void)m.zepInstallationLock().releaseLock();
  return result;
}

int SelectNextProduct(WorkflowManager& m) {
  // This is a reference to the manager's own cursor, so the position survives the call. It is left
  // on the chosen product, and moving past that product happens outside this function.
  auto& cursor = m.productCursor();
  while (cursor != m.metaData()->productsEnd() && (*cursor)->isSelected != "true") ++cursor;
  if (cursor == m.metaData()->productsEnd()) {
    // The event is stored as well as returned, because later steps such as InstallProduct start
    // from the result field.
    m.setResult(WorkflowManager::kEventNoProductLeft);
    return WorkflowManager::kEventNoProductLeft;
  }
  m.metaData()->currentProduct = cursor->get();
  m.setResult(WorkflowManager::kEventNextProduct);
  return WorkflowManager::kEventNextProduct;
}

int CheckConflictingProcesses(WorkflowManager& m) {
  (void)m.requestHelperAction("checkConflictingProcess",
                              "<ConflictingProcesses></ConflictingProcesses>");
  const std::string running = m.conflictingProcessData();
  // Empty data means that nothing conflicting is running. Otherwise the user is asked, and the
  // data is cleared afterwards so that the next check does not see the old list.
  if (!running.empty()) {
    (void)m.requestUserAction("conflictingProcessRunning", running);
    m.setConflictingProcessData("");
  }
  return m.result();
}

int CheckForUpdate(WorkflowManager& m) {
  // The setting hides only the screen; the request for an update is sent either way.
  if (!m.config()->isSkipUpdateInfo()) {
    m.sendMessage(MessageGateway::kChannelView, "showCheckingUpdateScreen", "");
  }
  return HelperStep(m, "getAvailableUpdate", Data({{"driverXMLData", "<DriverInfo/>"}}), true);
}

int ShowUpdateAvailable(WorkflowManager& m) {
  const bool wait = !m.config()->isSkipUpdateInfo();
  // The user action is opened before the message is sent, since a view like AnsweringView posts
  // its answer from inside the callback. When the update information is skipped, the message still
  // goes out but nobody waits for an answer.
  if (wait) (void)m.beginUserAction();
  m.sendMessage(MessageGateway::kChannelView, "showUpdateAvailableScreen",
                m.updateInformation());
  return wait ? m.waitForUserAction() : m.result();
}

int UninstallProduct(WorkflowManager& m) {
  const int result =
      HelperStep(m, "uninstallNXProduct", Data({{"driverXMLData", "<DriverInfo/>"}}), true);
  // A cancelled uninstall must not show a full bar, so the closing 100 is sent only when there was
  // no cancel.
  if (!m.isCancelled()) m.progressTracker().sendProgress(100, -1, "");
  return result;
}

int LaunchProduct(WorkflowManager& m) {
  m.sendMessage(MessageGateway::kChannelView, "showLaunchingProductScreen", "");
  (void)m.requestHelperAction("launchNXProduct", Data({{"driverXMLData", "<DriverInfo/>"}}));
  // The answer to the launch request does not affect the outcome of this state.
  return WorkflowManager::kEventDefault;
}

int DownloadPackage(WorkflowManager& m) {
  // No helper takes part here; the two reports stand in for a download, and in mode 6 the view
  // receives them unchanged as 50 and 100.
  m.progressTracker().sendProgress(50, -1, "");
  m.progressTracker().sendProgress(100, -1, "");
  return m.result();
}

}  // namespace

// Each handler has its own queue, used up one value per visit. With 190 and 0 queued for
// kCheckNetwork, the first visit shows the proxy alert, the second goes online, and later visits
// get the fallback. The lock lets handlers and the test's thread share the script.
int Script::next(HandlerId id, int fallback) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = results.find(id);
  if (found == results.end() || found->second.empty()) return fallback;
  int value = found->second.front();
  found->second.pop_front();
  return value;
}

// The handlers keep a reference to the script, so it must outlive the manager they are given to.
WorkflowStateHandlers ScriptedHandlers(Script& script) {
  using H = HandlerId;
  WorkflowStateHandlers handlers;
  auto& s = handlers.states;
  // Steps whose work the tests do not need: their scripted result, else the
  // result field.
  for (H id :
       {H::kLaunchElevated, H::kLaunchHelper, H::kReadProxyCredentials, H::kFetchFeatureFlags,
        H::kStoreCredentials, H::kReadZEPPreferences, H::kLaunchZEP, H::kCheckDiskSpace}) {
    // The id is captured by value because the loop variable is gone by the time the handler runs.
    s[id] = [&script, id](WorkflowManager& m) { return script.next(id, m.result()); };
  }
  s[H::kCheckNetwork] = [&script](WorkflowManager& m) { return CheckNetwork(m, script); };
  s[H::kShowLockError] = [](WorkflowManager& m) {
    return m.requestUserAction("zepInstallError", ErrorData(m.errorCode(), false));
  };
  s[H::kCheckSignedInUser] = [&script](WorkflowManager&) {
    // The fallback here is a fixed event, not the result field, so an unscripted run counts as
    // signed in. kCheckPIIConsent works the same way with its own event.
    return script.next(H::kCheckSignedInUser, WorkflowManager::kEventSignedIn);
  };
  s[H::kSignIn] = SignIn;
  s[H::kCheckPIIConsent] = [&script](WorkflowManager&) {
    return script.next(H::kCheckPIIConsent, WorkflowManager::kEventPIIShown);
  };
  s[H::kShowPIIScreen] = [](WorkflowManager& m) {
    return m.requestUserAction("showPIIScreen", "");
  };
  s[H::kShowInstallOptions] = [](WorkflowManager& m) {
    return Options(m, "showInstallOptionScreen");
  };
  s[H::kShowSuiteOptions] = [](WorkflowManager& m) {
    return Options(m, "showSuiteOptionsScreen");
  };
  s[H::kShowDownloadOptions] = [](WorkflowManager& m) {
    return m.requestUserAction("showDownloadOptionScreen", "");
  };
  s[H::kShowMainScreen] = [](WorkflowManager& m) {
    m.sendMessage(MessageGateway::kChannelView, "showMainScreen", "");
    return m.result();
  };
  s[H::kInstallZEP] = [](WorkflowManager& m) {
    // Passing false means that a cancel does not interrupt this request: HelperStep waits for its
    // answer instead.
    return HelperStep(m, "installZEP", Data({{"IsRQMRequired", "true"}}), false);
  };
  s[H::kDownloadAndInstallZEP] = [](WorkflowManager& m) {
    return HelperStep(m, "downloadAndInstallZEP", Data({{"IsRQMRequired", "true"}}), false);
  };
  s[H::kCheckConflictingProcesses] = CheckConflictingProcesses;
  s[H::kSelectNextProduct] = SelectNextProduct;
  s[H::kInstallProduct] = InstallProduct;
  s[H::kShowInstallFinish] = [](WorkflowManager& m) {
    return m.requestUserAction("showInstallFinishScreen", "");
  };
  s[H::kShowSuiteInstallFinish] = [](WorkflowManager& m) {
    return m.requestUserAction("showSuiteInstallFinishScreen", "");
  };
  s[H::kLaunchProduct] = LaunchProduct;
  s[H::kShowUninstallPreferences] = [](WorkflowManager& m) {
    return m.requestUserAction("showUninstallPreferencesScreen", "");
  };
  s[H::kUninstallProduct] = UninstallProduct;
  s[H::kUninstallZEP] = [](WorkflowManager& m) {
    return HelperStep(m, "uninstallZEP", "", false);
  };
  s[H::kShowUninstallFinish] = [](WorkflowManager& m) {
    return m.requestUserAction("showUninstallFinishScreen", "");
  };
  s[H::kCheckForUpdate] = CheckForUpdate;
  s[H::kShowUpdateAvailable] = ShowUpdateAvailable;
  s[H::kShowNoUpdate] = [](WorkflowManager& m) {
    return m.requestUserAction("showNoUpdateAvailableScreen", "");
  };
  s[H::kInstallUpdate] = [](WorkflowManager& m) {
    const int result =
        HelperStep(m, "installNXUpdate", Data({{"driverXMLData", "<DriverInfo/>"}}), true);
    // As in UninstallProduct, the final 100 is held back after a cancel.
    if (!m.isCancelled()) m.progressTracker().sendProgress(100, -1, "");
    return result;
  };
  s[H::kShowUpdateFinish] = [](WorkflowManager& m) {
    return m.requestUserAction("showUpdateFinishScreen", "");
  };
  s[H::kCheckPackageExpiry] = [&script](WorkflowManager& m) {
    // Only a scripted 1 shows the expired screen; any other value keeps the current result.
    if (script.next(H::kCheckPackageExpiry, 0) == 1) {
      return m.requestUserAction("showPackageExpiredScreen", "");
    }
    return m.result();
  };
  s[H::kDownloadPackage] = DownloadPackage;
  s[H::kShowDownloadFinish] = [](WorkflowManager& m) {
    return m.requestUserAction("showDownloadFinishScreen",
                               Data({{"packageName", "Velna Kit"}}));
  };

  handlers.savePIIPreferences = [&script](WorkflowManager&, const std::string& label) {
    // The operations are a record for the test to compare, written under the script's lock because
    // handlers need not run on the test's thread.
    std::lock_guard<std::mutex> lock(script.mutex);
    script.operations.push_back("savePIIPreferences:" + label);
  };
  handlers.launchSuiteProduct = [&script](WorkflowManager& m, const std::string& sap,
                                          const std::string& codex,
                                          const std::string& platform) {
    {
      // The inner block gives the lock back before the helper request, which waits for an answer.
      // Holding it through the wait would block any other thread that needs the script.
      std::lock_guard<std::mutex> lock(script.mutex);
      script.operations.push_back("launchSuiteProduct:" + sap + "-" + codex + "-" + platform);
    }
    (void)m.requestHelperAction("launchNXProduct", "");
  };
  handlers.addProxyDetailsToDriverXml = [&script](WorkflowManager& m, std::string& driverXml) {
    {
      std::lock_guard<std::mutex> lock(script.mutex);
      script.operations.push_back("addProxyDetailsToDriverXml");
    }
    // Replaces the whole text instead of adding to it, so a test can recognise the result by the
    // user name alone.
    driverXml = "<DriverInfo><RequestInfo><ProxyUserName>" + m.proxyUserName() +
                "</ProxyUserName></RequestInfo></DriverInfo>";
  };
  handlers.saveProxyCredentials = [&script](WorkflowManager&) {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.operations.push_back("saveProxyCredentials");
  };
  return handlers;
}

// ---- Scripted helper ----------------------------------------------------------------

ScriptedHelper::ScriptedHelper() : thread_([this] { loop(); }) {}

ScriptedHelper::~ScriptedHelper() { stop(); }

// The flag is set under the lock so that the loop cannot miss it between its check and its wait. A
// second call does nothing more, which matters because the destructor calls this again after
// destroyManager. It must not be called on the helper's own thread, which it joins.
void ScriptedHelper::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ScriptedHelper::setSink(Sink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
}

// Each call adds the replies for one future request of that name, used in the order they were
// added. When they run out, the default replies apply.
void ScriptedHelper::script(const std::string& name, Replies replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[name].push_back(std::move(replies));
}

ScriptedHelper::Replies ScriptedHelper::DefaultReplies(const std::string& name) {
  static const std::map<std::string, Replies> defaults = {
      {"installZEP",
       {{"zepInstallProgress",
         "<messageData><progressPercentage>50.000000</progressPercentage>"
         "</messageData>"},
        {"zepInstallComplete", ""}}},
      {"downloadAndInstallZEP", {{"zepInstallComplete", ""}}},
      {"installNXProduct",
       {{"nxInstallProgress",
         "<messageData><progressPercentage>40.000000</progressPercentage>"
         "</messageData>"},
        {"nxInstallComplete", ""}}},
      {"installThirdPartyProduct", {{"thirdPartyInstallComplete", ""}}},
      {"uninstallNXProduct", {{"nxUninstallComplete", ""}}},
      {"uninstallZEP", {{"zepUninstallComplete", ""}}},
      {"getAvailableUpdate",
       {{"updateIsAvailable",
         "<messageData><updateInfo>&lt;DriverInfo&gt;&lt;ProductInfo&gt;&lt;CodexVersion&gt;2.0"
         "&lt;/CodexVersion&gt;&lt;/ProductInfo&gt;&lt;/DriverInfo&gt;</updateInfo>"
         "</messageData>"}}},
      {"installNXUpdate", {{"nxInstallComplete", ""}}},
      {"checkConflictingProcess", {{"conflictingProcessNotRunning", ""}}},
      {"launchNXProduct", {{"nxLaunchComplete", ""}}},
      {"cancelNXProduct", {{"nxCancelComplete", ""}}},
  };
  auto found = defaults.find(name);
  // An unknown request gets no replies at all, so a step that waits for its answer keeps waiting.
  return found == defaults.end() ? Replies{} : found->second;
}

// Only queues the replies and returns, so the sender is not held up and the answers come from the
// helper's thread. Scripting an empty list therefore leaves a request unanswered.
void ScriptedHelper::receive(const std::string& name, const std::string& /*data*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto scripted = scripts_.find(name);
  if (scripted != scripts_.end() && !scripted->second.empty()) {
    queue_.push_back(std::move(scripted->second.front()));
    scripted->second.pop_front();
  } else {
    queue_.push_back(DefaultReplies(name));
  }
  changed_.notify_all();
}

void ScriptedHelper::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Stopping wins over waiting work: replies still in the queue are dropped, but a batch already
    // being sent is finished first.
    if (stop_) return;
    Replies replies = std::move(queue_.front());
    queue_.pop_front();
    // The sink is copied under the lock, so a new one set by connectHelperOverPipes takes effect
    // from the next batch.
    Sink sink = sink_;
    // The lock must be free while the sink runs. An answer can make the manager send its next
    // request on this same thread, and receive would then lock the mutex a second time.
    lock.unlock();
    for (const auto& [name, data] : replies) {
      if (sink) sink(name, data);
    }
    lock.lock();
  }
}

// ---- Harness ------------------------------------------------------------------------

WorkflowHarness::WorkflowHarness(int mode) : mode_(mode) {
  // Set before the callback is registered, so that the first routed message already finds its
  // harness.
  g_harness = this;
  (void)gateway.setCallback("", &WorkflowHarness::Route);
  helper.setSink([this](const std::string& name, const std::string& data) {
    post(MessageGateway::kChannelWorkflow, name, data);
  });
}

// Puts a second gateway between the manager and the scripted helper, so that requests and answers
// cross a real channel. Returns true only if both ends opened.
bool WorkflowHarness::connectHelperOverPipes() {
  helperGateway_ = std::make_unique<MessageGateway>();
  (void)helperGateway_->setCallback(gateway.getPipeName(), &WorkflowHarness::HelperRoute);
  gateway.setPeerTimeoutMillis(30000);
  helperGateway_->setPeerTimeoutMillis(30000);
  if (!gateway.prepareChannel()) return false;
  bool helperOpen = false;
  // The two ends open at the same time, one of them on a second thread, so neither has to finish
  // before the other begins. The thread is joined before helperOpen is read.
  std::thread helperSide([&] { helperOpen = helperGateway_->init(false); });
  const bool userOpen = gateway.init(true);
  helperSide.join();
  // The helper answers from its side of the channel.
  helper.setSink([this](const std::string& name, const std::string& data) {
    helperGateway_->postMessage(MessageGateway::kChannelOtherProcess, name, data);
  });
  return userOpen && helperOpen;
}

// The helper side's counterpart of Route: answers for the other process are written to the
// channel, and workflow messages that arrive are handed to the scripted helper. Other channels are
// ignored.
void WorkflowHarness::HelperRoute(int channel, const std::string& envelope) {
  WorkflowHarness* harness = g_harness.load();
  if (harness == nullptr) return;
  if (channel == MessageGateway::kChannelOtherProcess) {
    (void)harness->helperGateway_->writePacket(envelope);
    return;
  }
  if (channel != MessageGateway::kChannelWorkflow) return;
  VORERaruz::XMLParser parser;
  std::string name, data;
  // If the envelope does not parse, the name stays empty, and by default the helper has no replies
  // for that.
  if (parser.initWithXMLString(envelope)) {
    (void)parser.stringValueForXQuery("/BootStrapMsg/MsgName", name);
    (void)parser.stringValueForXQuery("/BootStrapMsg/MsgData", data);
  }
  harness->helper.receive(name, data);
}

WorkflowHarness::~WorkflowHarness() {
  // The manager goes first while messages can still find the harness; then the pointer is cleared.
  // The semaphore sets are removed last, when no manager is left to use them.
  destroyManager();
  g_harness = nullptr;
  RemoveLockSets();
}

// Builds the manager with the scripted handlers already in place, so it must be called before
// start. A second call replaces the earlier manager.
WorkflowManager& WorkflowHarness::makeManager(AnalyticsManager* analytics) {
  manager = std::make_unique<WorkflowManager>(&config, mode_, &gateway, analytics, &metaData);
  manager->setStateHandlers(ScriptedHandlers(script));
  return *manager;
}

void WorkflowHarness::start() { manager->StartWorkflow(true); }

void WorkflowHarness::destroyManager() {
  // Nothing may reach the manager from another thread while it goes: the
  // helper's answers stop, and so do both ends of a channel.
  helper.stop();
  // Without connectHelperOverPipes there is no second gateway, and stopping the helper's thread is
  // enough.
  if (helperGateway_) {
    gateway.close();
    helperGateway_->close();
  }
  manager.reset();
}

void WorkflowHarness::post(int channel, const std::string& name, const std::string& data) {
  gateway.postMessage(channel, name, data);
}

void WorkflowHarness::Route(int channel, const std::string& envelope) {
  // A message that arrives when no harness is alive is dropped.
  if (WorkflowHarness* harness = g_harness.load()) harness->route(channel, envelope);
}

void WorkflowHarness::route(int channel, const std::string& envelope) {
  VORERaruz::XMLParser parser;
  Routed message{channel, "", ""};
  if (parser.initWithXMLString(envelope)) {
    (void)parser.stringValueForXQuery("/BootStrapMsg/MsgName", message.name);
    (void)parser.stringValueForXQuery("/BootStrapMsg/MsgData", message.data);
  }
  {
    // The message is recorded before it is handed on, so it stands ahead of any message its
    // receiver sends in reply. The lock covers only the recording, because a receiver may post
    // again and come back here on the same thread.
    std::lock_guard<std::mutex> lock(mutex_);
    routed_.push_back(message);
  }
  changed_.notify_all();
  switch (channel) {
    case MessageGateway::kChannelView:
      if (view_) view_(message.name, message.data);
      return;
    case MessageGateway::kChannelWorkflow:
      // Before makeManager and after destroyManager, workflow messages are recorded but not
      // handled.
      if (manager) manager->handleMessage(message.name, message.data);
      return;
    default:
      // The observer runs before the helper gets the request, so a test can act at that exact
      // point, for example by posting a cancel.
      if (requestObserver_) requestObserver_(message.name, message.data);
      // Over the channel the whole envelope is sent and HelperRoute unpacks it; otherwise the
      // helper gets the name and data directly.
      if (helperGateway_) {
        (void)gateway.writePacket(envelope);
      } else {
        helper.receive(message.name, message.data);
      }
      return;
  }
}

// Searches the whole history, so a message routed before the call counts too, and waiting twice
// for the same name succeeds at once. Returns false when the time runs out.
bool WorkflowHarness::waitFor(int channel, const std::string& name, int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
    for (const Routed& message : routed_) {
      if (message.channel == channel && message.name == name) return true;
    }
    return false;
  });
}

// Returns a copy taken under the lock, so the caller can read it while more messages arrive. A
// channel of -1 selects all of them.
std::vector<Routed> WorkflowHarness::routed(int channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Routed> out;
  for (const Routed& message : routed_) {
    if (channel == -1 || message.channel == channel) out.push_back(message);
  }
  return out;
}

std::vector<std::string> WorkflowHarness::names(int channel) {
  std::vector<std::string> out;
  for (const Routed& message : routed(channel)) out.push_back(message.name);
  return out;
}

// Rebuilds the order of states from the log: a line that starts with the prefix and goes on with 7
// gives 7. Other lines are passed over, so the result depends on the exact wording of that log
// line.
std::vector<int> WorkflowHarness::statesRun() {
  std::vector<int> states;
  const std::string prefix = "20|WorkflowManager|Running state ";
  for (const std::string& line : log.Lines()) {
    if (line.rfind(prefix, 0) == 0) states.push_back(std::atoi(line.c_str() + prefix.size()));
  }
  return states;
}

// The returned callback holds a reference to the harness, which must outlive it. It answers a
// known screen at once by posting to the workflow channel, as if the user had clicked.
ViewReceiver AnsweringView(WorkflowHarness& harness,
                           std::map<std::string, std::string> overrides) {
  static const std::map<std::string, std::string> defaults = {
      {"showProxyAlert", "cancelClicked"},
      {"showPIIScreen", "piiContinueButtonClicked"},
      {"showInstallOptionScreen", "installOptionsContinueClicked"},
      {"showSuiteOptionsScreen", "suiteOptionsContinueClicked"},
      {"showDownloadOptionScreen", "downloadOptionsContinueClicked"},
      {"showPackageExpiredScreen", "cancelClicked"},
      {"genericError", "cancelClicked"},
      {"zepInstallError", "cancelClicked"},
      {"nxInstallError", "cancelClicked"},
      {"showInstallFinishScreen", "cancelClicked"},
      {"showSuiteInstallFinishScreen", "cancelClicked"},
      {"showUpdateFinishScreen", "cancelClicked"},
      {"showDownloadFinishScreen", "cancelClicked"},
      {"showUninstallFinishScreen", "cancelClicked"},
      {"showUninstallPreferencesScreen", "keepUninstallPreferencesClicked"},
      {"showNoNetworkScreen", "cancelClicked"},
      {"showNoUpdateAvailableScreen", "cancelClicked"},
      {"showUpdateAvailableScreen", "updateNowClicked"},
      {"conflictingProcessRunning", "cancelClicked"},
      {"showZULScreen", "signInError"},
  };
  // emplace leaves existing keys alone, so the caller's answers take priority over the defaults.
  for (const auto& entry : defaults) overrides.emplace(entry);
  return
      [&harness, answers = std::move(overrides)](const std::string& name, const std::string&) {
        auto answer = answers.find(name);
        // An empty override means no answer: mapping "showPIIScreen" to an empty string leaves
        // that screen open, so the test can act in its place.
        if (answer == answers.end() || answer->second.empty()) return;
        harness.post(MessageGateway::kChannelWorkflow, answer->second, "");
      };
}

// System V semaphore sets outlive the process that made them, so a set left behind would still be
// there for the next test.
void RemoveLockSets() {
  const char* root = std::getenv("VELNA_SANDBOX_ROOT");
  // Without a sandbox root there is no path to derive the keys from, and nothing is removed.
  if (root == nullptr || *root == '\0') return;
  const std::string keyPath = std::string(root) + "/tmp";
  for (int id : {WorkflowManager::kBootstrapperLockId, WorkflowManager::kLBSLockId,
                 WorkflowManager::kZepInstallationLockId, WorkflowManager::kYOLQWorkflowLockId,
                 WorkflowManager::kNXWorkflowLockId, WorkflowManager::kRQMWorkflowLockId}) {
    key_t key = ftok(keyPath.c_str(), id);
    // With a size and flags of 0, semget only looks up an existing set and does not create one. A
    // missing path or set gives -1 and is skipped.
    int set = key == -1 ? -1 : semget(key, 0, 0);
    if (set >= 0) (void)semctl(set, 0, IPC_RMID);
  }
}

}  // namespace velna::workflow_testing
