#include "app/application_context.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "startup/platform/main_thread.h"
#include "startup/platform/modal_dialogs.h"
#include "startup/platform/startup_platform.h"
#include "services/analytics/analytics_manager.h"
#include "foundation/files/file_utils.h"
#include "foundation/logging/log_target_default.h"
#include "foundation/logging/logger.h"
#include "foundation/logging/logging_core.h"
#include "foundation/ipc/channel_cleanup.h"
#include "foundation/ipc/semaphore_set_exit.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/termination_signals.h"
#include "foundation/system/user_file_access.h"
#include "startup/config/config_xml.h"
#include "startup/products/esd_meta_data.h"
#include "startup/products/esd_product_info.h"
#include "workflows/gateway/message_gateway.h"
#include "ui/app/ui_application.h"
#include "ui/mediator/view_mediator_silent.h"
#include "ui/mediator/view_mediator_ui.h"
#include "workflows/helper/work_flow_helper.h"
#include "workflows/manager/workflow_manager.h"
#include "workflows/package_download/package_download_states.h"
#include "workflows/user/user_workflow_states.h"
#include "workflows/zep/zep_states.h"

namespace {

constexpr const char* kComponent = "ApplicationContext";
constexpr const char* kLogTargetId = "Bootstrapper_Logs";

std::atomic<ApplicationContext*> g_instance{nullptr};
// Serialises log calls: the logger's sub-domain and component are set per
// line, and lines come from every thread. Also guards the logger's lifetime.
std::mutex g_logMutex;
std::atomic<int> g_noticeFd{2};

// One line on the notice descriptor, written whole.
void WriteNotice(const std::string& line) {
  const int fd = g_noticeFd.load();
  size_t done = 0;
  while (done < line.size()) {
    ssize_t written = write(fd, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

}  // namespace

ApplicationContext* ApplicationContext::getInstance() {
  ApplicationContext* instance = g_instance.load();
  if (instance == nullptr) {
    instance = new ApplicationContext();
    g_instance.store(instance);
  }
  return instance;
}

void ApplicationContext::setNoticeDescriptor(int fd) { g_noticeFd.store(fd); }

ApplicationContext* ApplicationContext::existingInstance() { return g_instance.load(); }

void ApplicationContext::destroyInstance() {
  ApplicationContext* instance = g_instance.load();
  if (instance == nullptr) return;
  delete instance;
  g_instance.store(nullptr);
}

ApplicationContext::ApplicationContext() {
  setUpLogging();
  gateway_ = std::make_unique<MessageGateway>();
  config_ = std::make_unique<ConfigXml>();
  metaData_ = std::make_unique<ESDMetaData>(config_.get());
}

ApplicationContext::~ApplicationContext() {
  tearingDown_.store(true);
  // The channel's listener routes into the workflow: stop it before anything
  // it could reach goes away (cleanup has normally closed it already).
  closeGateway();
  {
    std::lock_guard<std::mutex> lock(managerMutex_);
    manager_ = nullptr;
  }
  // The workflow uses the gateway, the configuration and the product list,
  // so it goes first; its destructor waits for its thread. The view goes
  // after it: nothing routes to the view once the workflow has stopped.
  workflow_.reset();
  // Nothing of the run can hang any more: a signal from here on ends the
  // process as it would without the watch.
  std::unique_ptr<VORERaruz::TerminationSignalWatch> watch;
  {
    std::lock_guard<std::mutex> lock(signalWatchMutex_);
    watch = std::move(signalWatch_);
  }
  watch.reset();
  mediator_.reset();
  analytics_.reset();
  metaData_.reset();
  config_.reset();
  gateway_.reset();
  tearDownLogging();
}

// ---- Log -------------------------------------------------------------------

void ApplicationContext::setUpLogging() {
  std::string folder;
  if (VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kUserLogFolder, folder)) {
    (void)VORERaruz::FileUtils::AppendPath(folder, "Vorella");
    (void)VORERaruz::FileUtils::AppendPath(folder, "ZEP");
    (void)VORERaruz::FileUtils::AppendPath(folder, "VelnaDownload");
    // In the user's folder the log's folders are the user's, also in a root
    // run, and a link there leads only where that user may write.
    VORERaruz::ScopedUserFileAccess asUser(VORERaruz::ScopedUserFileAccess::kConsoleUser);
    if (asUser.usable()) {
      (void)VORERaruz::FileUtils::CreateDirectoryAtPathEx(folder, nullptr, false);
    }
  }
  auto target = std::make_unique<zizi::LogTargetDefault>(kLogTargetId);
  // A log that cannot be opened leaves the target unregistered; the run goes
  // on and its lines are dropped, which the person running it is told (also
  // in a silent run) with the place the log was asked for.
  if (!folder.empty() && target->setLogFile("NXInstaller.log", folder.c_str())) {
    (void)zizi::LoggingCore::getInstance().registerTarget(target.get());
    logFilePath_ = folder + "/NXInstaller.log";
  } else {
    WriteNotice(folder.empty()
                    ? std::string("The run log could not be written: there is no log folder.\n")
                    : "The run log could not be written at " + folder + "/NXInstaller.log.\n");
  }
  logTarget_ = std::move(target);
  auto logger =
      std::make_unique<zizi::Logger>(kLogTargetId, "", "Bootstrapper", "Set-up", kComponent);
  logger->setSessionId(zizi::LoggingCore::generateSessionId().c_str());
  logger->info("*********************** Workflow start. Version: %s **************************",
               kVersion);
  {
    std::lock_guard<std::mutex> lock(g_logMutex);
    logger_ = std::move(logger);
  }
  VORERaruz::SetLogger(reinterpret_cast<void*>(&ApplicationContext::logMessage), nullptr);
}

void ApplicationContext::tearDownLogging() {
  std::unique_ptr<zizi::Logger> logger;
  {
    std::lock_guard<std::mutex> lock(g_logMutex);
    logger = std::move(logger_);
  }
  if (logger) {
    logger->setSubDomain("");
    logger->setComponent(kComponent);
    logger->info("*********************** Workflow end. Version: %s **************************",
                 kVersion);
  }
  if (logTarget_ && logTarget_->isRegistered()) {
    (void)zizi::LoggingCore::getInstance().unregisterTarget(logTarget_.get());
  }
  logTarget_.reset();
}

int ApplicationContext::logMessage(int level, const char* subDomain, const char* component,
                                   const char* /*ignored*/, const char* tag, const char* format,
                                   ...) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  ApplicationContext* instance = g_instance.load();
  if (instance == nullptr || !instance->logger_ || format == nullptr) return 0;
  zizi::Logger& logger = *instance->logger_;
  logger.setSubDomain(subDomain ? subDomain : "");
  logger.setComponent(component ? component : "");
  va_list arguments;
  va_start(arguments, format);
  logger.logit(level, tag ? tag : "", subDomain ? subDomain : "", format, arguments);
  va_end(arguments);
  return 0;
}

// ---- Initialise, run, clean up ----------------------------------------------

bool ApplicationContext::initialize(int argc, char** argv, bool& quitNow) {
  quitNow = false;
  config_->setCommandLineArgs(argc, argv);
  (void)commandLineParser_.parseCommandLineArguments(argc, argv);
  std::string argumentsXml;
  (void)commandLineParser_.getArgumentsXML(argumentsXml);
  logMessage(30, "", kComponent, "", "", "Command line arguments as XML: %s",
             argumentsXml.c_str());

  std::string silent;
  silent_ = commandLineParser_.getValueForArgument("silent", silent) && silent == "1";

  (void)setApplicationMode();
  if (mode_ == kModeHelper) leaveStartersSession();
  if (!runSanityChecks()) {
    logMessage(50, "", kComponent, "", "InitError", "Basic sanity check failed.");
    return false;
  }
  if (copySelfToTemp()) {
    quitNow = true;
    return true;
  }

  std::string pipeName;
  (void)commandLineParser_.getValueForArgument("pipename", pipeName);
  std::string value;
  if (commandLineParser_.getValueForArgument("installLanguage", value) && !value.empty()) {
    config_->setProductInstallLanguage(value);
  }
  value.clear();
  if (commandLineParser_.getValueForArgument("installDir", value) && !value.empty()) {
    config_->setProductInstallLocation(value);
  }
  std::string downloadDir;
  const bool starterNamedFolder =
      commandLineParser_.getValueForArgument("downloadDir", downloadDir) &&
      !downloadDir.empty();
  if (!starterNamedFolder) {
    downloadDir.clear();
    (void)VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kUserDownloadsFolder,
                                                 downloadDir);
  }
  config_->setProductDownloadLocation(downloadDir, starterNamedFolder);
  if (notHelper_) {
    // Every packet of the elevated copy (its progress, its answers, the
    // "helperAlive" of its working actions) shows that the run's work goes
    // on, also once the workflow no longer listens: the end after a signal
    // waits for it, and for a copy that is stopped or gone it does not.
    gateway_->setPeerActivityHook([this] { allowSignalEndMore(signalEndWait_); });
    // The event library logs from its own thread: it gets no logger of the
    // run's (whose lines are serialised through logMessage).
    analytics_ = std::make_unique<AnalyticsManager>(mode_, nullptr, config_.get(),
                                                    metaData_.get(), nullptr);
  }

  if (!gateway_->setCallback(pipeName, &ApplicationContext::messageRouter)) {
    logMessage(50, "", kComponent, "", "InitError", "Failed to initialize message gateway.");
    return false;
  }
  logMessage(20, "", kComponent, "", "", "Message gateway initialized");
  return true;
}

void ApplicationContext::run() {
  try {
    if (mode_ == kModeHelper) {
      auto helper = std::make_unique<WorkFlowHelper>(config_.get(), mode_, gateway_.get());
      WorkFlowHelper& copy = *helper;
      // A signal that still reaches the copy cancels its work in order.
      copy.watchTerminationSignals();
      workflow_ = std::move(helper);
      workflow_->StartWorkflow(false);
      exitCode_ = copy.exitCode();
      return;
    }
    readConfiguration();
    readESDConfigFile();
    loadD3Adizar();
    setAppLocale();
    reportLoadedConfiguration();
    startUserWorkflow();
  } catch (...) {
    showStartupAlert(NXBSUtilsMac::kDamagedInstallerMessage);
    throw;
  }
  runView();
}

WorkflowStateHandlers ApplicationContext::makeStateHandlers() {
  WorkflowStateHandlers handlers = MakeUserWorkflowStateHandlers();
  AddZEPStateHandlers(handlers);
  AddPackageDownloadStateHandlers(handlers);
  return handlers;
}

void ApplicationContext::startUserWorkflow() {
  auto manager = std::make_unique<WorkflowManager>(config_.get(), mode_, gateway_.get(),
                                                   analytics_.get(), metaData_.get());
  manager->setStateHandlers(makeStateHandlers());
  {
    std::lock_guard<std::mutex> lock(managerMutex_);
    manager_ = manager.get();
  }
  if (silent_) {
    mediator_ = std::make_unique<ViewMediatorSilent>(gateway_.get(), config_.get(), mode_,
                                                     analytics_.get(), metaData_.get());
  } else {
    // The window: its run ends when the application ends (after the
    // workflow's "quit", or at once when the user quits before the page is
    // ready); the clean-up below main() is the same as after a silent run.
    mediator_ = std::make_unique<ViewMediatorUI>(gateway_.get(), config_.get(), mode_,
                                                 analytics_.get(), metaData_.get(),
                                                 MakeGtkUIApplication());
  }
  workflow_ = std::move(manager);
  // SIGTERM, SIGINT and SIGHUP stop a run as the user's cancel would: the
  // operation is cancelled and the run ends with its exit code (and, when
  // silent, its exit code line), in order, or at once when that takes too
  // long.
  if (const char* wait = std::getenv("VELNA_SIGNAL_END_WAIT_MS"); wait != nullptr) {
    const long long value = std::atoll(wait);
    if (value >= 100 && value <= 600'000) signalEndWait_ = std::chrono::milliseconds(value);
  }
  ViewMediatorBase* view = mediator_.get();
  {
    std::lock_guard<std::mutex> lock(signalWatchMutex_);
    signalWatch_ = std::make_unique<VORERaruz::TerminationSignalWatch>(
        [view](int signal) { view->cancelForSignal(signal); }, signalEndWait_,
        [this](int signal) { endOverdueRun(signal); });
  }
  workflow_->StartWorkflow(true);
  logMessage(30, "", kComponent, "", "", "The workflow of mode %d starts", mode_);
}

void ApplicationContext::runView() {
  // A view that fails (the silent one cannot make its resources folder, say)
  // ends the run here, as failed: the run still ends through its clean-up,
  // which tells the other process to quit, closes the channel and removes a
  // temporary copy.
  try {
    mediator_->run();
  } catch (const std::exception& error) {
    logMessage(50, "", kComponent, "", "", "The view failed: %s", error.what());
    mediator_->setRunFailed();
  } catch (...) {
    logMessage(50, "", kComponent, "", "", "The view failed");
    mediator_->setRunFailed();
  }
  viewEnded_.store(true);
  exitCode_ = mediator_->getProcessExitCode();
  logMessage(30, "", kComponent, "", "", "The run ended with exit code %d",
             mediator_->getExitCode());
  if (mediator_->getExitCode() != 0 && !logFilePath_.empty()) {
    // Whoever scripts a silent install finds the reason here.
    std::fprintf(stdout, "\rThe installer's log: %s\n", logFilePath_.c_str());
    std::fflush(stdout);
  }
}

void ApplicationContext::allowSignalEndMore(std::chrono::milliseconds more) {
  std::lock_guard<std::mutex> lock(signalWatchMutex_);
  if (signalWatch_) signalWatch_->allowMore(more);
}

int ApplicationContext::codeOfUnansweredRun() {
  // The view's run has ended: its code is final. An error shown before
  // stands: the run had failed.
  const int code = mediator_->getExitCode();
  if (viewEnded_.load() || (code != 0 && code != ViewMediatorBase::kExitCodeCancelled)) {
    return code;
  }
  std::lock_guard<std::mutex> lock(managerMutex_);
  if (manager_ == nullptr) return ViewMediatorBase::kExitCodeCancelled;
  // Otherwise the records say how far the work got, as they do for a
  // completion that comes after a cancel.
  switch (manager_->recordedWork()) {
    case WorkflowManager::RecordedWork::kAllDone:
      logMessage(30, "", kComponent, "", "", "The records show the run's work done");
      return 0;
    case WorkflowManager::RecordedWork::kNotDone:
      return ViewMediatorBase::kExitCodeCancelled;
    case WorkflowManager::RecordedWork::kUnknown:
      break;
  }
  logMessage(40, "", kComponent, "", "",
             "The records cannot tell what the unanswered operation did; the run ends as "
             "failed");
  return 1;
}

void ApplicationContext::endOverdueRun(int signal) {
  const int code = codeOfUnansweredRun();
  logMessage(40, "", kComponent, "", "",
             "The run has not ended within %lld ms of signal %d or of its last sign of work; "
             "it ends now with exit code %d",
             static_cast<long long>(signalEndWait_.count()), signal, code);
  if (silent_) {
    std::string lines;
    if (!viewEnded_.load() && code != 0 && !logFilePath_.empty()) {
      lines += "\rThe installer's log: " + logFilePath_ + "\n";
    }
    lines += "\rExit Code: " + std::to_string(code) + "          \n";
    std::fputs(lines.c_str(), stdout);
  }
  std::fflush(stdout);
  CommunicationBridge::RemoveChannelFoldersNow();
  VORERaruz::RemoveRegisteredFoldersNow();
  // _exit skips the removal of the lock sets at exit: they go here.
  velna::RemoveIdleSemaphoreSets();
  _exit(code >= 0 && code <= 255 ? code : 1);
}

void ApplicationContext::showStartupAlert(const std::string& message) {
  const bool printed = silent_ || !notHelper_;
  // The run waits for the user's answer; a signal meanwhile is that answer
  // (the alert closes and the run ends with 1, as after the button). A run
  // whose signal watch lives already has its signals closing every dialog.
  std::unique_ptr<VORERaruz::TerminationSignalWatch> answer;
  if (!printed) {
    std::lock_guard<std::mutex> lock(signalWatchMutex_);
    if (!signalWatch_) {
      answer = std::make_unique<VORERaruz::TerminationSignalWatch>([](int signal) {
        logMessage(30, "", kComponent, "", "",
                   "Signal %d: the error alert closes, the run ends", signal);
        VORERaruz::MainThread::Post([] { VORERaruz::ModalDialogs::CloseAll(); });
      });
    }
  }
  NXBSUtilsMac::showErrorAlert(printed, message, kAlertTitle);
}

void ApplicationContext::leaveStartersSession() {
  // The copy works in a session of its own: a terminal's Ctrl-C, or its
  // closing, reaches only the user's process, which cancels in order. A
  // copy started in a session of its own already stays in it.
  if (setsid() < 0 && getsid(0) != getpid()) {
    logMessage(40, "", kComponent, "", "", "The helper could not leave its starter's session");
  }
}

void ApplicationContext::reportLoadedConfiguration() {
  int count = 0;
  for (auto product = metaData_->productsBegin(); product != metaData_->productsEnd();
       ++product) {
    ++count;
    logMessage(30, "", kComponent, "", "", "Loaded product %d: %s %s (%s)", count,
               (*product)->sapCode.c_str(), (*product)->codexVersion.c_str(),
               (*product)->platform.c_str());
  }
  logMessage(30, "", kComponent, "", "", "Loaded %d products; interface locale %s, install "
             "language %s, environment %s", count, config_->getAppLocale().c_str(),
             config_->getProductInstallLanguage().c_str(), config_->getEnvironment().c_str());
}

void ApplicationContext::closeGateway() {
  // Once: a second close of the channel has nothing left to stop.
  if (gateway_ && !gatewayClosed_) {
    gatewayClosed_ = true;
    gateway_->close();
  }
}

void ApplicationContext::cleanup() {
  // The end of the run has begun: after a signal it may take the wait for
  // the other process.
  allowSignalEndMore(kPeerEndWait + signalEndWait_);
  if (notHelper_) {
    gateway_->postMessage(MessageGateway::kChannelOtherProcess, "quit", "");
    // The elevated copy gives the installation lock back as it ends: a run
    // started right after this one must find it free.
    if (!gateway_->waitForPeerEnd(kPeerEndWait)) {
      logMessage(40, "", kComponent, "", "", "The other process has not ended yet.");
    }
  }
  closeGateway();
  if (runsFromTemp_) {
    if (NXBSUtilsMac::deleteSelfFromTemp(tempCopyFolder_) != 0) {
      logMessage(20, "", kComponent, "", "", "Successfully deleted self from temp.");
    } else {
      logMessage(40, "", kComponent, "", "", "Failed to delete self.");
    }
  }
}
