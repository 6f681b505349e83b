#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <string>

class AnalyticsManager;
class ConfigXml;
class ESDMetaData;
class MessageGateway;

// The base of the two view mediators (the window one and the silent one).
// The start-up builds exactly one mediator per run in every mode except the
// elevated helper (3), calls run() once and hands it every message that the
// workflow addresses to the view (channel 0).
//
// The base holds what both share: the run's objects (not owned), the exit
// code, the map of resource paths that the page receives, the sending of
// messages to the workflow, and the preparation of the page's resources in
// two places:
//   - the shared resources directory, one private folder per process under
//     the temporary folder (0700), into which the application's resources
//     and the product's images are copied for the page;
//   - the product icon folder <shared folder>/Installer/Icons/
//     <SAP code>_<codex version>_<platform>, which keeps the product's icons,
//     configuration file and carousel after the installer has gone, so that
//     a later uninstall or update of that product can show them.
// Folder names made of product data are used only when every part is a
// plain name part (no "/", "\", NUL or ".."); icon paths of a suite only
// when they are relative paths without "..".
//
// Threads: construction, run() and the resource preparation run on the main
// thread; handleMessageFromGateway, the finish-screen operations and the
// update bookkeeping run on the thread that delivers the workflow's message.
// The exit codes are atomic; they are written before "quit" and read after
// run() returns. Log component "ViewMediatorBase".
class ViewMediatorBase {
 public:
  // Folder and file names of the resources.
  static constexpr const char* kInstallerFolder = "Installer";
  static constexpr const char* kIconsFolder = "Icons";
  static constexpr const char* kImagesFolder = "images";
  static constexpr const char* kCarouselFolder = "carousel";
  static constexpr const char* kPreserveFolder = "preserve";
  static constexpr const char* kCarouselHtmlKey = "carouselHtml";

  // The exit code of a run that the user (or a signal) cancelled.
  static constexpr int kExitCodeCancelled = 99;

  // None of the pointers is owned; the start-up owns the objects for the
  // whole run. `analyticsManager` may be null.
  ViewMediatorBase(MessageGateway* gateway, ConfigXml* config, int32_t mode,
                   AnalyticsManager* analyticsManager, ESDMetaData* metaData);
  // Deletes no folder: each mediator removes the shared resources directory
  // itself (deleteResourcesDirectoryInTemp).
  virtual ~ViewMediatorBase();
  ViewMediatorBase(const ViewMediatorBase&) = delete;
  ViewMediatorBase& operator=(const ViewMediatorBase&) = delete;

  // The mediator's run; returns when the run is over.
  virtual void run() = 0;
  // One message of the workflow to the view (channel 0).
  virtual void handleMessageFromGateway(const std::string& name,
                                        const std::string& messageData) = 0;
  // SIGTERM, SIGINT or SIGHUP asks the run to end: the run is cancelled as
  // the user's cancel does, without a question. Any thread; returns at once.
  virtual void cancelForSignal(int signal) = 0;

  // The code that the run reports (printed by the silent mediator).
  int getExitCode() const { return exitCode_.load(); }
  // What the process returns: the reported code when it lies in 0..255,
  // else 1; an error whose code lies outside 1..255 is 1 as well, so that
  // no failure ever ends as success.
  int getProcessExitCode() const { return processExitCode_.load(); }
  // The mediator's run failed (it threw): the run ends as failed, with 1.
  void setRunFailed() { setErrorExitCode(1); }

  // Posts (name, messageData) on `target` through the gateway (both
  // mediators pass 1, the workflow of this process) and returns when the
  // workflow has handled it.
  void sendMessageToGateway(int target, const std::string& name,
                            const std::string& messageData);
  // The same with messageData holding one element `key` with the text `value`.
  void sendMessageToGateway(int target, const std::string& name, const std::string& key,
                            const std::string& value);

  // The shared resources directory of this process, made (mkdtemp, 0700) on
  // the first call; every later call returns the same path until
  // deleteResourcesDirectoryInTemp. Throws std::runtime_error (after a level
  // 40 line) when it cannot be made. Any thread.
  static std::string getResourcesDirectoryInTemp();
  // Removes the shared resources directory with its content, if one was made;
  // a later getResourcesDirectoryInTemp makes a new one. False when the
  // removal failed (logged at 50).
  static bool deleteResourcesDirectoryInTemp();

  // Copies the application's own resources (<bundle>/Contents/Resources)
  // into the shared resources directory; in the VAD install mode it also
  // keeps the application icons in its "preserve" folder. Throws as
  // getResourcesDirectoryInTemp.
  void copyApplicationResources();
  // Fills the shared resources directory and the product icon folder for the
  // run's mode (nothing in the package download mode). Every copy failure is
  // logged and the next step runs. Throws as getResourcesDirectoryInTemp.
  void copySharedResources();
  // Uninstall mode only: deletes the product icon folder.
  void deleteSharedResourcesDirectory();
  // After an update: copies the icon folder of the previous codex version to
  // the folder of the current one, then makes the shared folder's tree
  // readable by every user. Nothing to carry over (no previous version, or
  // the same one) does nothing.
  void updateProductIconFolder();
  // The update bookkeeping of the update-available screen, shared by both
  // mediators: the current product's codex version becomes the previous one
  // and the update's version (/DriverInfo/ProductInfo/CodexVersion of
  // `updateDriverXml`) the current one. An update document without a usable
  // version (empty, or not a plain name part) changes nothing and gives false.
  bool takeUpdateCodexVersion(const std::string& updateDriverXml);

  const std::string& previousCodexVersion() const { return previousCodexVersion_; }
  const Json::Value& resourcePathMap() const { return resourcePathMap_; }

  // Where the application bundle and its media folder lie; empty (the
  // default) means the running program's (well-known folders 18 and 19).
  // Tests and tools move them.
  void setApplicationFolders(const std::string& bundlePath, const std::string& mediaFolder);

 protected:
  // Sets the code to report and the process's code (the reported one when
  // it lies in 0..255, else 1).
  void setExitCode(int code);
  // The same for an error: a code outside 1..255 is reported as it is, but
  // the process returns 1.
  void setErrorExitCode(int code);
  // True when every product the run works on has been installed, updated
  // or removed (or skipped, as success): the current product, every
  // selected one of a suite; false in the package download mode. The
  // workflow marks them (ESDProductInfo::completed, skipped) before its
  // "quit".
  bool runWorkCompleted() const;
  // At the end of a cancelled run (the exit code kExitCodeCancelled): a
  // cancel that stopped nothing, because the work had passed the point
  // where it can be stopped and was done, ends the run with 0, so that the
  // code says what the machine holds. A cancel that the elevated copy
  // answered as unfinished (noteUnfinishedCancel) ends the run by what the
  // records showed: 0 done, kExitCodeCancelled as before, 1 when they
  // cannot tell (a removal marked, a version staged); the log says why.
  void settleCancelledExitCode();
  // The workflow's "cancelUnfinished": the cancel did not end the product
  // operation, and `messageData` holds what the records show of the run's
  // work ("/messageData/recordedWork": "done", "asBefore", anything else
  // read as "unknown"). Any thread.
  void noteUnfinishedCancel(const std::string& messageData);
  // After a cancel (Yes to the window's quit question, a signal): notes the
  // error message `name` with the code `code` when it tells of work that
  // went on past what the cancel could stop and failed: a product
  // operation's or a third-party installer's error ("nxInstallError",
  // "nxUninstallError", "thirdPartyInstallError") with any code but 0,
  // kExitCodeCancelled and 130 (a skipped product). What the cancel itself
  // brings about is none of these: the install library answers a cancel
  // that stops its work without an error, the elevated copy answers a
  // signal's cancel that stopped the work (and every request it refuses
  // after a signal) with kExitCodeCancelled, and a step the cancel broke
  // off in this process shows a screen or an error of another name. A
  // third-party installer runs to its end whatever the cancel. Any thread.
  void noteErrorAfterCancel(const std::string& name, int code);
  // At the end of a cancelled run: when work failed after the cancel
  // (noteErrorAfterCancel, the last such failure), the run ends with that
  // failure's code, as it would without the cancel, the log says so, and
  // the result is true; otherwise nothing changes and the result is false.
  bool endWithFailureAfterCancel();
  // A signal that comes while the run ends (it ends as it is) still
  // shortens its end as every signal does: the run's events are posted for
  // at most the short drain from now, also those that a quitting screen
  // waits for. Any thread.
  void limitEventDrainForSignal();

  // <shared>/Installer/Icons/<SAP code>_<codex version>_<platform> of the
  // current product; empty (logged) when the shared folder cannot be had,
  // there is no current product or a name part is not plain.
  std::string getProductIconFolderPath();
  // srcDir/srcName to dstDir/dstName, replacing an existing file. True when
  // copied.
  bool copyResourceFile(const std::string& srcDir, const std::string& dstDir,
                        const std::string& srcName, const std::string& dstName);
  // Copies the carousel folder `srcFolder` (when it holds index.html) into
  // the shared resources directory and records the copy's index page (the
  // page the view may show).
  void copyCarouselFolder(const std::string& srcFolder);
  void copySuiteResources();

  // The resource map, for the mediator that adds the page's keys.
  Json::Value& mutableResourcePathMap() { return resourcePathMap_; }

  bool applicationBundlePath(std::string& out) const;
  bool applicationMediaFolder(std::string& out) const;

  MessageGateway* gateway_;
  ConfigXml* config_;
  ESDMetaData* metaData_;
  int32_t mode_;
  AnalyticsManager* analyticsManager_;

 private:
  void copyProductResources(const std::string& iconFolder, const std::string& images);
  void copyKeptProductResources(const std::string& iconFolder, const std::string& images);
  void copyVADResources(const std::string& iconFolder);
  // <shared>/Installer/Icons, or false (logged) when the shared folder
  // cannot be had.
  bool iconsFolder(std::string& out);

  std::atomic<int> exitCode_{0};
  std::atomic<int> processExitCode_{0};
  // The code of the last failure of work noted after a cancel; 0 while none.
  std::atomic<int> failureAfterCancel_{0};
  // The code that the records give a run whose cancel was answered as
  // unfinished; -1 when none was.
  std::atomic<int> unfinishedCancelCode_{-1};
  std::string previousCodexVersion_;
  Json::Value resourcePathMap_;
  std::string bundlePath_;
  std::string mediaFolder_;
};

// Makes the machine-wide shared folder and the tree of its "Installer"
// folder readable by every user and writable by their owner only (folders
// 0755, files 0644; links are left alone). False when the shared folder
// cannot be had or a change fails.
bool setASFFolderPermissions();
