// The elevated copy's side of the install-manager library NXIM.dylib: where
// it is loaded from, the request records, the order of calls of each
// operation and the progress callback.
#include <chrono>
#include <exception>
#include <mutex>

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "foundation/xml/xml_parser.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/frame/nx_bs_exception.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/helper/helper_action_data.h"
#include "workflows/helper/internal/action_values.h"
#include "workflows/helper/nxim_library.h"
#include "workflows/helper/work_flow_helper.h"
#include "workflows/stores_access/operation_records.h"

namespace {

using helper_data::RefuseActionData;
using helper_data::ValueAt;
using operation_records::DriverNodeXml;
using operation_records::OperationDriverXml;

constexpr const char* kComponent = "WorkFlowHelper";
constexpr int kChannel = MessageGateway::kChannelOtherProcess;
constexpr int kLoadFailure = 501;

// The texts of one request; the record points into them.
struct RequestTexts {
  std::string driverXml;
  std::string installLocation;
  std::string userAction;
  std::string installLanguage;
};

NXIMRequest MakeRequest(const RequestTexts& texts) {
  NXIMRequest request{};
  request.progressCallback = &WorkFlowHelper::nxproductProgressCallbackProc;
  request.driverXml = texts.driverXml.c_str();
  request.installLocation =
      texts.installLocation.empty() ? nullptr : texts.installLocation.c_str();
  request.userAction = texts.userAction.empty() ? nullptr : texts.userAction.c_str();
  request.installLanguage =
      texts.installLanguage.empty() ? nullptr : texts.installLanguage.c_str();
  return request;
}

// Opens a workflow of the library through `start` (either opening
// function); throws the library's result when it refuses. The opening
// request carries the callback alone.
template <typename Start>
void OpenWorkflow(Start start) {
  RequestTexts none;
  NXIMRequest open = MakeRequest(none);
  open.driverXml = nullptr;
  int32_t result = start(&open);
  if (result != 0) {
    VORERaruz::UtilLog(50, kComponent, "Failed to start workflow. Return error code: %d",
                       result);
    throw NXBSException(result);
  }
}

// The library logs through the process's log function when it asks for it.
void HandOverLogger(const VORERaruz::NativeLibrary& library) {
  auto setLogger =
      reinterpret_cast<NximSetLoggerFnPtrFn>(library.getMethodHandle("nximSetLoggerFnPtr"));
  if (setLogger != nullptr && VORERaruz::GetLogFunction() != nullptr) {
    setLogger(reinterpret_cast<void*>(VORERaruz::GetLogFunction()));
  }
}

// Parses the action's data (throws 1 when it is not XML) and checks the
// install folder and language it names.
void ParseActionData(VORERaruz::XMLParser& parser, const char* failureFormat) {
  const std::string& data = WorkFlowHelper::messageData();
  if (!parser.initWithXMLString(data)) {
    VORERaruz::UtilLog(50, kComponent, failureFormat, data.c_str());
    throw NXBSException(1);
  }
  if (!helper_data::IsAcceptableInstallLocation(
          ValueAt(parser, "/messageData/installLocation"))) {
    RefuseActionData("installLocation is not a plain absolute folder");
  }
  if (!helper_data::IsAcceptableLanguage(ValueAt(parser, "/messageData/installLanguage"))) {
    RefuseActionData("installLanguage is not a language code");
  }
}

void CheckDriverXml(const std::string& driverXml, const std::string& mediaFolder) {
  if (driverXml.empty()) return;
  std::string problem;
  if (!helper_data::CheckEsdDirectories(driverXml, mediaFolder, problem))
    RefuseActionData(problem);
}

}  // namespace

bool WorkFlowHelper::isNXIMLoaded() const {
  std::shared_lock<std::shared_mutex> lock(libraryMutex_);
  return nximLibrary_.isLoaded();
}

void WorkFlowHelper::loadNXIMLibrary() {
  std::unique_lock<std::shared_mutex> lock(libraryMutex_);
  if (nximLibrary_.isLoaded()) {
    VORERaruz::UtilLog(50, kComponent, "NXIM is already loaded.");
    throw NXBSException(kLoadFailure);
  }
  std::string path;
  if (!nxim_library::LibraryPath(path)) {
    VORERaruz::UtilLog(50, kComponent, "Failed to get current zep directory path.");
    throw NXBSException(1);
  }
  // Loaded as root: from a private copy whose signature was checked there.
  helper_data::VerifiedCopy copy;
  std::string error;
  if (!nxim_library::LoadVerified(path, copy, nximLibrary_, error)) {
    VORERaruz::UtilLog(50, kComponent, "Failed to load NXIM library at path: '%s'",
                       path.c_str());
    if (!error.empty()) VORERaruz::UtilLog(50, kComponent, "%s", error.c_str());
    throw NXBSException(kLoadFailure);
  }
  libraryOwner_ = std::this_thread::get_id();
  if (nximLibrary_.getMethodHandle("qvim_startWorkflow") == nullptr ||
      nximLibrary_.getMethodHandle("qvim_UserAction") == nullptr) {
    VORERaruz::UtilLog(50, kComponent,
                       "Failed to load startWorkflow/userAction function in nxim.");
    throw NXBSException(1);
  }
}

void WorkFlowHelper::unloadNXIMLibrary() {
  std::unique_lock<std::shared_mutex> lock(libraryMutex_);
  // A procedure that did not load the library (it found it loaded by
  // another one) leaves it to its owner.
  if (!nximLibrary_.isLoaded() || libraryOwner_ != std::this_thread::get_id()) return;
  (void)nximLibrary_.unloadLibrary();
  libraryOwner_ = std::thread::id();
}

void* WorkFlowHelper::nximFunction(const char* name) const {
  void* function = nximLibrary_.getMethodHandle(name);
  if (function == nullptr) {
    VORERaruz::UtilLog(50, kComponent, "Failed to load %s function in nxim.", name);
    throw NXBSException(1);
  }
  return function;
}

void WorkFlowHelper::endNXWorkflow(const char* failureLine) {
  auto end = reinterpret_cast<QvimEndWorkflowFn>(nximFunction("qvim_endWorkflow"));
  int32_t result = end();
  if (result != 0) VORERaruz::UtilLog(40, kComponent, failureLine, result);
}

void WorkFlowHelper::waitForOperationEnd() {
  bool cancelAsked = false;
  auto deadline = std::chrono::steady_clock::now();
  while (true) {
    int result = VORERaruz::EventUtils::WaitforEvent(nxInstallEvent_, timings_.waitSliceMillis);
    if (result == 0) return;
    if (result == 2) {
      VORERaruz::UtilLog(50, kComponent, "WaitforEvent nxInstallEvent returned error = %d",
                         result);
      return;
    }
    if (!quitting_.load()) continue;
    if (!cancelAsked) {
      // The user's process is gone or quitting: the operation must end,
      // and it ends cancelled, not done.
      cancelAsked = true;
      nxCancelled_.store(true);
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(timings_.quitCancelMillis);
      RequestTexts texts{"", "", "cancel", ""};
      NXIMRequest request = MakeRequest(texts);
      auto userAction = reinterpret_cast<QvimUserActionFn>(nximFunction("qvim_UserAction"));
      int32_t cancelled = userAction(&request);
      VORERaruz::UtilLog(30, kComponent,
                         "Quitting: asked the library to cancel the operation (result %d)",
                         cancelled);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      VORERaruz::UtilLog(50, kComponent,
                         "Quitting: the operation did not end within %lld ms of its cancel",
                         timings_.quitCancelMillis);
      return;
    }
  }
}

void WorkFlowHelper::runNXUserAction(QvimUserActionFn userAction, NXIMRequest* request,
                                     const std::string& action) {
  setNXUserAction(action);
  operationError_.store(false);
  operationDone_.store(false);
  // A completion report left over from an earlier operation wakes nobody.
  (void)VORERaruz::EventUtils::WaitforEvent(nxInstallEvent_, 0);
  // A signal since the operation began: the signal's cancel cannot reach a
  // library that was not loaded yet, or whose workflow was not open (the
  // library drops that cancel), so the work stops here, before it began.
  // Later, with the workflow open, the library keeps the cancel for the
  // work it starts.
  if (signalArrived()) {
    VORERaruz::UtilLog(30, kComponent,
                       "A signal reached the helper before the library's %s began; it does "
                       "not begin",
                       action.c_str());
    nxCancelled_.store(true);
    return;
  }
  int32_t result = userAction(request);
  if (result != 0) {
    VORERaruz::UtilLog(50, kComponent, "Failed to %s product. Return error code: %d",
                       action.c_str(), result);
    endNXWorkflow("Failed to end workflow. Return error code: %d");
    throw NXBSException(result);
  }
  waitForOperationEnd();
}

void WorkFlowHelper::runNXProductOperation(const std::string& operation) {
  auto userAction = reinterpret_cast<QvimUserActionFn>(nximFunction("qvim_UserAction"));
  auto start =
      reinterpret_cast<QvimStartWorkflowWithModeFn>(nximFunction("qvim_startWorkflowWithMode"));
  (void)nximFunction("qvim_endWorkflow");
  // What the library logs of the work (a folder it leaves, an old tree that
  // stays) goes to the run's log.
  HandOverLogger(nximLibrary_);
  int32_t mode = operation == "update" ? kNXIMModeUpdate : kNXIMModeInstall;

  VORERaruz::XMLParser parser;
  ParseActionData(parser, "Failed to parse XML: %s.");
  if (!ValueAt(parser, "/messageData/vadMode").empty()) mode = kNXIMModeUpdate;
  RequestTexts texts;
  texts.driverXml = OperationDriverXml(parser, operation);
  CheckDriverXml(texts.driverXml, mediaFolder());
  texts.installLocation = ValueAt(parser, "/messageData/installLocation");
  texts.userAction = operation;
  texts.installLanguage = ValueAt(parser, "/messageData/installLanguage");

  OpenWorkflow([&](NXIMRequest* open) { return start(open, mode); });
  NXIMRequest request = MakeRequest(texts);
  runNXUserAction(userAction, &request, operation);
  endNXWorkflow("Failed to end workflow. Return error code: %d");
}

bool WorkFlowHelper::installDatabaseShows(const std::string& operation) {
  return operation_records::RecordedOutcome(operation, messageData()) ==
         operation_records::Recorded::kDone;
}

void WorkFlowHelper::launchNXProduct() {
  auto start = reinterpret_cast<QvimStartWorkflowFn>(nximFunction("qvim_startWorkflow"));
  auto userAction = reinterpret_cast<QvimUserActionFn>(nximFunction("qvim_UserAction"));
  (void)nximFunction("qvim_endWorkflow");
  VORERaruz::XMLParser parser;
  ParseActionData(parser, "Failed to parse XML: %s");
  RequestTexts texts;
  texts.driverXml = ValueAt(parser, "/messageData/driverXMLData");
  texts.userAction = "launchApp";

  refuseWorkAfterSignal("the product's launch");
  OpenWorkflow(start);
  setNXUserAction("launchApp");
  NXIMRequest request = MakeRequest(texts);
  int32_t result = userAction(&request);
  if (result != 0) {
    VORERaruz::UtilLog(50, kComponent, "Failed to launch product. Return error code: %d",
                       result);
    endNXWorkflow("Failed to launch workflow. Return error code: %d");
    throw NXBSException(result);
  }
  VORERaruz::UtilLog(30, kComponent, "The install-manager library launched the product");
  endNXWorkflow("Failed to launch workflow. Return error code: %d");
}

bool WorkFlowHelper::cancelNXOperation() {
  std::shared_lock<std::shared_mutex> library(libraryMutex_);
  if (!nximLibrary_.isLoaded()) return true;
  auto userAction = reinterpret_cast<QvimUserActionFn>(nximFunction("qvim_UserAction"));
  {
    std::lock_guard<std::mutex> lock(operationMutex_);
    // Nothing runs that could end: there is nothing to wait for.
    if (!operationRunning_) return true;
    cancelWaiting_ = true;
    (void)VORERaruz::EventUtils::WaitforEvent(nxCancelEvent_, 0);
  }
  RequestTexts texts{"", "", "cancel", ""};
  NXIMRequest request = MakeRequest(texts);
  int32_t result = userAction(&request);
  if (result != 0) {
    VORERaruz::UtilLog(40, kComponent, "Failed to cancel nx workflow. Return error code: %d",
                       result);
  }
  // The operation thread unloads the library once it ended: it must not
  // wait for this thread's hold on it.
  library.unlock();
  int waited = VORERaruz::EventUtils::WaitforEvent(nxCancelEvent_, timings_.cancelWaitMillis);
  if (waited == 2) {
    VORERaruz::UtilLog(50, kComponent, "WaitforEvent nxCancelEvent returned error = %d",
                       waited);
  } else if (waited == 1) {
    VORERaruz::UtilLog(50, kComponent,
                       "The product operation did not end within %lld ms of its cancel",
                       timings_.cancelWaitMillis);
  }
  std::lock_guard<std::mutex> lock(operationMutex_);
  cancelWaiting_ = false;
  // What the wait gave aside, the operation has ended or it has not.
  return !operationRunning_;
}

void WorkFlowHelper::retryNXOperation() {
  std::shared_lock<std::shared_mutex> library(libraryMutex_);
  if (!nximLibrary_.isLoaded()) return;
  auto userAction = reinterpret_cast<QvimUserActionFn>(nximFunction("qvim_UserAction"));
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(messageData())) throw NXBSException(1);
  RequestTexts texts;
  texts.driverXml = ValueAt(parser, "/messageData/driverXMLData");
  texts.userAction = "retryv2";
  NXIMRequest request = MakeRequest(texts);
  // The error the retry answers no longer stands.
  operationError_.store(false);
  int32_t result = userAction(&request);
  if (result != 0) {
    VORERaruz::UtilLog(40, kComponent, "Failed to retry nx workflow. Return error code: %d",
                       result);
  }
}

void WorkFlowHelper::checkForNXUpdate(bool& updateAvailable, std::string& updateData) {
  updateAvailable = false;
  auto start =
      reinterpret_cast<QvimStartWorkflowWithModeFn>(nximFunction("qvim_startWorkflowWithMode"));
  auto userAction = reinterpret_cast<QvimUserActionFn>(nximFunction("qvim_UserAction"));
  auto information =
      reinterpret_cast<QvimGetInformationFn>(nximFunction("qvim_GetInformation"));
  (void)nximFunction("qvim_endWorkflow");
  HandOverLogger(nximLibrary_);
  VORERaruz::XMLParser parser;
  ParseActionData(parser, "Failed to parse XML: %s.");
  RequestTexts texts;
  texts.driverXml = DriverNodeXml(parser);
  texts.installLanguage = ValueAt(parser, "/messageData/installLanguage");

  OpenWorkflow([&](NXIMRequest* open) { return start(open, kNXIMModeUpdate); });
  auto ask = [&](const char* action) {
    texts.userAction = action;
    setNXUserAction(action);
    NXIMRequest request = MakeRequest(texts);
    const char* answer = nullptr;
    (void)information(&request, &answer);
    return std::string(answer != nullptr ? answer : "");
  };
  if (ask("isProductUpdateEnabled") == "false") {
    endNXWorkflow("Failed to end workflow. Return error code: %d");
    return;
  }
  texts.userAction = "checkForUpdate";
  NXIMRequest request = MakeRequest(texts);
  runNXUserAction(userAction, &request, "checkForUpdate");
  if (!nxCancelled_.load() && !operationError_.load()) {
    std::string answer = ask("getAvailableUpdates");
    if (!answer.empty()) {
      NXBSUtils::createMessageData(updateData, "updateInfo", answer);
      updateAvailable = true;
    }
  }
  endNXWorkflow("Failed to end workflow. Return error code: %d");
}

void WorkFlowHelper::checkConflictingProcesses(bool& running, std::string& processes) {
  running = false;
  auto start =
      reinterpret_cast<QvimStartWorkflowWithModeFn>(nximFunction("qvim_startWorkflowWithMode"));
  auto information =
      reinterpret_cast<QvimGetInformationFn>(nximFunction("qvim_GetInformation"));
  (void)nximFunction("qvim_endWorkflow");
  HandOverLogger(nximLibrary_);
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(messageData())) {
    VORERaruz::UtilLog(50, kComponent, "Failed to parse XML: %s.", messageData().c_str());
    throw NXBSException(1);
  }
  OpenWorkflow([&](NXIMRequest* open) { return start(open, kNXIMModeInstall); });
  RequestTexts texts;
  texts.driverXml = messageData();
  texts.userAction = "checkConflictingProcess";
  NXIMRequest request = MakeRequest(texts);
  const char* answer = nullptr;
  (void)information(&request, &answer);
  if (answer != nullptr && answer[0] != '\0') {
    running = true;
    processes = answer;
  }
  endNXWorkflow("Failed to end workflow. Return error code: %d");
}

int32_t WorkFlowHelper::nxproductProgressCallbackProc(const NXIMProgressInfo* info) {
  WorkFlowHelper* helper = processHelper();
  if (helper == nullptr || info == nullptr) return 0;
  try {
    const std::string action = helper->nxUserAction();
    const char* errorName = action == "getAvailableUpdates" ? "nxCheckForUpdateError"
                            : action == "uninstall"         ? "nxUninstallError"
                                                            : "nxInstallError";
    VORERaruz::UtilLog(
        10, kComponent,
        "WorkFlowHelper::nxproductProgressCallbackProc : Received progress : type "
        ": %d, error code : %d, progress : %f",
        info->type, info->errorCode, static_cast<double>(info->progress));
    if (info->type == kNXIMReportFinished) {
      helper->operationDone_.store(info->errorCode == kNXIMFinishedDone);
      VORERaruz::EventUtils::SetEvnt(helper->nxInstallEvent_);
      return 0;
    }
    const std::string detail = info->detail != nullptr ? info->detail : "";
    if (info->type == kNXIMReportError) {
      const std::string link = info->moreInfoLink != nullptr ? info->moreInfoLink : "";
      const std::string parameters = info->errorParamXml != nullptr ? info->errorParamXml : "";
      VORERaruz::UtilLog(40, kComponent,
                         "WorkFlowHelper::updateProductProgressCallbackProc : Received ERROR : "
                         "type : %d, error code : %d, suberror code : %s, progress : %f, "
                         "errorParamXML : %s, isErrorResumable : %s, moreInfoLink : %s",
                         info->type, info->errorCode, detail.c_str(),
                         static_cast<double>(info->progress), parameters.c_str(),
                         info->resumable ? "true" : "false", link.c_str());
      // 0 means success everywhere else: a failure never travels as 0.
      int code = info->errorCode != 0 ? info->errorCode : 1;
      helper->operationErrorCode_.store(code);
      helper->operationError_.store(true);
      std::string data;
      NXBSUtils::createErrorMessageData(data, code, info->resumable != 0, link, parameters);
      helper->sendMessage(kChannel, errorName, data);
      return 0;
    }
    if (action == "checkForUpdate") return 0;
    std::string data;
    NXBSUtils::createProgressMessageData(data, detail, info->progress);
    helper->sendMessage(kChannel, "nxInstallProgress", data);
  } catch (const std::exception& error) {
    VORERaruz::UtilLog(50, kComponent, "The library's report could not be passed on: %s",
                       error.what());
  }
  return 0;
}
