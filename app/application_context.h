#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/base/scoped_fd.h"
#include "foundation/cmdline/command_line_parser.h"

class AnalyticsManager;
class ConfigXml;
class ESDMetaData;
class MessageGateway;
class ViewMediatorBase;
class WorkFlowBase;
class WorkflowManager;
struct WorkflowStateHandlers;
namespace VORERaruz {
class TerminationSignalWatch;
}  // namespace VORERaruz
namespace zizi {
class Logger;
class LogTargetBase;
}  // namespace zizi

// One run of the installer, from the first log line to the exit code, in the
// user's process (modes 0, 1, 2, 4, 5, 6) and in the elevated helper copy
// (mode 3, started with --pipename). The one instance owns every long-lived
// object of the run: the message gateway, the run configuration, the product
// list, the workflow, and the run's log target and logger.
//
// Threads: created, initialised, run, cleaned up and destroyed on the main
// thread before and after every other thread of the run. logMessage and
// messageRouter are called from any thread.
class ApplicationContext {
 public:
  // Run modes.
  static constexpr int32_t kModeProductInstall = 0;
  static constexpr int32_t kModeUninstall = 1;
  static constexpr int32_t kModeUpdate = 2;
  static constexpr int32_t kModeHelper = 3;
  static constexpr int32_t kModeSuiteInstall = 4;
  static constexpr int32_t kModeVADInstall = 5;
  static constexpr int32_t kModePackageDownload = 6;

  // Free space the temporary folder must offer (100 MiB).
  static constexpr uint64_t kRequiredTempSpace = 104857600;
  // Oldest kernel the installer runs on.
  static constexpr const char* kMinimumOSVersion = "4.19.0";
  static constexpr const char* kVersion = "1.0.0.26";
  static constexpr const char* kAlertTitle = "Velna Installer";
  // The argument by which a relaunch names the private folder it copied the
  // bundle into; the copy deletes exactly that folder at clean-up.
  static constexpr const char* kTempCopyArgument = "tempCopyFolder";
  // How long the user's process waits at its end for the other process to
  // end after "quit".
  static constexpr std::chrono::milliseconds kPeerEndWait{10000};
  // How long a run that SIGTERM, SIGINT or SIGHUP cancelled may take to end
  // in order (from the signal, and from each later sign of its work: a
  // message of the run); past it the run ends at once with the cancel's
  // exit code. VELNA_SIGNAL_END_WAIT_MS sets another (100..600000).
  static constexpr std::chrono::milliseconds kSignalEndWait{10000};
  // File in that folder that hands the proxy password to the copy, so that
  // it never appears on a command line.
  static constexpr const char* kProxyPasswordFile = "proxy-password";

  // Where notices for the person running the installer go when the run log
  // cannot take them (standard error unless set; main parks standard error
  // and hands over its saved descriptor). Set before getInstance.
  static void setNoticeDescriptor(int fd);

  // The instance, constructed on first call (main thread, before any other
  // thread exists).
  static ApplicationContext* getInstance();
  // The instance or null; never constructs one.
  static ApplicationContext* existingInstance();
  // Destroys the instance (if any) and clears the pointer.
  static void destroyInstance();

  // The process-wide log function: (level, subDomain, component, ignored,
  // tag, format, ...). Dropped when there is no context or no logger.
  static int logMessage(int level, const char* subDomain, const char* component,
                        const char* ignored, const char* tag, const char* format, ...)
      __attribute__((format(printf, 6, 7)));

  // Every message of the run passes here (see message_router.cc).
  static void messageRouter(int channel, const std::string& envelope);

  // Parses the command line, chooses the mode, runs the start-up checks and,
  // for uninstall and update, relaunches from a temporary copy (then
  // `quitNow` is set). False when a check failed.
  [[nodiscard]] bool initialize(int argc, char** argv, bool& quitNow);
  // Loads the configuration and runs the workflow of the mode. Throws when
  // the run cannot go on.
  void run();
  // Tells the helper to end, closes the gateway, deletes the temporary copy.
  void cleanup();
  int getExitCode() const { return exitCode_; }
  // The run's log file (empty when it could not be opened).
  const std::string& logFilePath() const { return logFilePath_; }

  // The state handlers of the user's workflow for this run's mode.
  static WorkflowStateHandlers makeStateHandlers();

  int32_t mode() const { return mode_; }
  bool isSilent() const { return silent_; }
  bool runsFromTemp() const { return runsFromTemp_; }
  const std::string& tempCopyFolder() const { return tempCopyFolder_; }
  VORERaruz::CommandLineParser& commandLine() { return commandLineParser_; }
  MessageGateway* gateway() const { return gateway_.get(); }
  ConfigXml* config() const { return config_.get(); }
  ESDMetaData* metaData() const { return metaData_.get(); }

  // Start-up steps, public for the tests of the executable's parts.
  bool setApplicationMode();
  bool runSanityChecks();
  bool copySelfToTemp();
  bool verifyCodeSignatures();
  bool getRUVLibraryPath(std::string& path);
  bool checkSystemRequirements(std::string& message);
  // What checkSystemRequirements tells a system older than kMinimumOSVersion.
  static std::string systemTooOldMessage();
  bool checkInstallerIntegrity();
  bool checkInstalledProduct();

  // Configuration loading of the user modes.
  void readConfiguration();
  void readESDConfigFile();
  void loadD3Adizar();
  void setAppLocale();
  std::string chooseDefaultInstallLanguage();

 private:
  ApplicationContext();
  ~ApplicationContext();
  ApplicationContext(const ApplicationContext&) = delete;
  ApplicationContext& operator=(const ApplicationContext&) = delete;

  void setUpLogging();
  void tearDownLogging();
  // The alert of a start-up step that stops the run (see
  // NXBSUtilsMac::showErrorAlert): with a window, the error alert, waiting
  // for the user; SIGTERM, SIGINT or SIGHUP meanwhile closes it as the
  // user's answer does (a second one ends the process). Printed when
  // silent, and in the elevated copy, which has no window of its own (its
  // failure reaches the user through the user's process).
  void showStartupAlert(const std::string& message);
  bool adoptTempCopy();
  void reportLoadedConfiguration();
  // Builds the user's workflow and its view and starts the workflow on its
  // thread; throws when it cannot start.
  void startUserWorkflow();
  // Runs the view until the run ends and takes its exit code.
  void runView();
  void route(int channel, const std::string& envelope);
  void closeGateway();
  // The end of a run that did not end in order after a signal (on the
  // signal watch's thread): its log line, its console lines and the
  // folders a signal removes, then the process ends with the run's code.
  [[noreturn]] void endOverdueRun(int signal);
  // The code of a run that ends without the elevated copy's answer (any
  // thread): the view's when it has ended or shows an error; otherwise the
  // install database's word on the run's work: 0 done as asked, 99 as it
  // was, 1 when the records cannot tell.
  int codeOfUnansweredRun();
  // The elevated copy leaves the session of whoever started it (helper
  // mode, at its start).
  void leaveStartersSession();
  // After a signal, the run may take `more` from now to end (any thread).
  void allowSignalEndMore(std::chrono::milliseconds more);

  bool notHelper_ = false;
  bool runsFromTemp_ = false;
  bool silent_ = false;
  bool gatewayClosed_ = false;
  int32_t mode_ = kModeVADInstall;
  int exitCode_ = 0;
  std::string tempCopyFolder_;
  // Marks the helper tool's folder of the elevated copy in use while the
  // copy lives (foundation/files/run_folder.h).
  velna::ScopedFd runFolderInUse_;
  std::string embeddedPackageData_;
  std::string logFilePath_;
  VORERaruz::CommandLineParser commandLineParser_;
  std::unique_ptr<zizi::LogTargetBase> logTarget_;
  std::unique_ptr<zizi::Logger> logger_;
  std::unique_ptr<MessageGateway> gateway_;
  std::unique_ptr<ConfigXml> config_;
  std::unique_ptr<ESDMetaData> metaData_;
  std::unique_ptr<WorkFlowBase> workflow_;
  // The user's workflow (workflow_ in the user modes), for the end after a
  // signal; null once the workflow goes.
  WorkflowManager* manager_ = nullptr;
  std::mutex managerMutex_;
  // The view of a user-mode run; built after the workflow, gone after it.
  std::unique_ptr<ViewMediatorBase> mediator_;
  // The analytics client of a user-mode run; gone after the view.
  std::unique_ptr<AnalyticsManager> analytics_;
  // A user-mode run's watch of the termination signals: from the start of
  // the workflow until the workflow is gone.
  std::unique_ptr<VORERaruz::TerminationSignalWatch> signalWatch_;
  std::mutex signalWatchMutex_;  // guards signalWatch_ (not its destruction)
  std::chrono::milliseconds signalEndWait_ = kSignalEndWait;
  // Set at the start of destruction: from then on the router delivers
  // nothing to the workflow.
  std::atomic<bool> tearingDown_{false};
  // Set when the view's run has ended: its exit code is final, and nothing
  // (such as a failed "quit" to a helper that has gone) may change it.
  std::atomic<bool> viewEnded_{false};
};
