#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/base/clock.h"
#include "foundation/base/random.h"
#include "foundation/threading/native_thread.h"
#include "package_manager/pdm_records.h"
#include "workflows/manager/workflow_state_handlers.h"
#include "workflows/package_download/download_slot.h"
#include "workflows/package_download/package_download_session.h"

class WorkflowManager;
struct VOXRPackageInfo;

// What the customised-package download states use of the outside world;
// the defaults are the installer's own, tests replace them.
struct PackageDownloadSettings {
  // Time for the expiry check and every sleep of the download thread.
  const velna::Clock* clock = &velna::SystemClock();
  // How often the download thread reads the download's error and progress.
  std::chrono::milliseconds pollInterval{300};
  // The n-th forced resume after error 119 waits n times this.
  std::chrono::milliseconds forceRetryStep{1000};
  // Bytes free for the user on the volume of `folder`; false when unknown.
  std::function<bool(const std::string& folder, uint64_t& bytes)> freeSpace;
  // Makes the session of one download attempt.
  PackageDownloadSessionFactory makeSession;
  // Draws the working name of a run whose derived names others' files take.
  velna::RandomSource* random = &velna::SystemRandom();
};

// The name the package has in the chosen folder while it downloads:
// "VelnaPackage-" and sixteen hexadecimal digits, the same for the same
// package and address in every run.
std::string PackageDownloadName(const VOXRPackageInfo& package);

// Installer error code of a package download error (113 to 126); clears the
// error's resumable flag for the codes that cannot be resumed.
int mapDownloadErrorToInstallerError(velna::PackageDownloadManager::PDMErrorStruct& error);

// The states of the customised-package download (mode 6) over one
// WorkflowManager: the expiry check (25), the download options (37), the
// free-space check (41), the download (26) and the finish screen (32).
//
// The download itself runs on the manager's package-download thread, which
// polls the package download manager, forwards progress, asks the user
// about resumable errors, resumes by itself after error 119, and at the end
// gives the file its final name; state 26 waits for it on the helper-action
// event. The download has a name of its own in the chosen folder, the same
// for the same package and address in every run: what a failed or killed
// run fetched stays there for the next run to resume. The user's cancel and
// a full volume remove it. A run holds the name it works on (DownloadSlot)
// from its start until it has finished, failed or been cancelled; another
// run of the same package into the same folder meanwhile works on a name of
// its own ("<name>-2" and on), and never touches the files of a name that a
// live run holds. Files of such further names that no live run holds, and
// the lock files that killed runs left, of any package, are removed by the
// next run. In a folder other users can write, a run uses, replaces and
// removes only its writer's own entries (a file only with no other name): a
// name that another user's file, link or FIFO, or a hard link, takes is
// passed over and left as it is; when such entries take every derived name,
// the run works on a name drawn at random ("<name>-<16 hexadecimal
// digits>"), which no later run resumes. The folder is reached once per run, as its
// writer (ReachFolderToWrite, foundation/files/user_files.h: a writer who
// is root follows only root's links), and everything after works relative
// to its descriptor.
//
// An expired package, a volume without room and a download that failed for
// good end the run once the user has seen the error (unless the answer is a
// retry, which runs the check or the download again).
//
// Threads: the state handlers run on the workflow thread, the download on
// its own; they meet through the manager's events and the atomics below.
class PackageDownloadFlow {
 public:
  explicit PackageDownloadFlow(PackageDownloadSettings settings = {});
  ~PackageDownloadFlow();
  PackageDownloadFlow(const PackageDownloadFlow&) = delete;
  PackageDownloadFlow& operator=(const PackageDownloadFlow&) = delete;

  int stateCheckPackageExpiry(WorkflowManager& manager);
  int stateShowDownloadOptions(WorkflowManager& manager);
  int stateCheckDiskSpace(WorkflowManager& manager);
  int stateDownloadPackage(WorkflowManager& manager);
  int stateShowDownloadFinish(WorkflowManager& manager);

  // The download has already been repeated once after error 113 (119).
  bool retriedAfterError113() const { return retriedAfterError113_.load(); }
  bool retriedAfterError119() const { return retriedAfterError119_.load(); }

 private:
  // How one run of the download thread ended.
  enum class Outcome : int { kNone, kFinished, kRepeat, kFailed, kCancelled };

  static void packageDownloadThreadProc(void* flow);
  void runDownload();
  void pollDownload(PackageDownloadSession& session, const std::string& target);
  // Closes the download, deletes its files and repeats the state once per
  // kind (113, 119) or shows the error for good.
  void giveUp(PackageDownloadSession& session, const std::string& target, int code);
  // False when the finished download's size is not the package's.
  bool isThePackage(const std::string& target) const;
  void finishPackageDownload(const std::string& target);
  // Removes a finished download still at the download's own name; the
  // partial file and its resume record stay for a later run.
  void removeUnmovedDownload(const std::string& target);
  // Removes the download entirely: a finished one at the download's own
  // name, the partial file and its resume record (after the user's cancel,
  // or a full volume); `why` is logged.
  void removeDownload(const std::string& target, const char* why);
  // Takes the first working name of the download (`baseName`, then
  // "<baseName>-2" and on) in the folder held that no live run holds into
  // slot_, or keeps the one slot_ holds; empty when none can be taken. A
  // name whose lock or files another user put there is passed over without
  // counting among the runs (what this run's writer has of it is removed
  // only where this run could hold the name); when such names leave none
  // free, a name drawn at random is taken. `error` = the installer code to
  // show.
  std::string takeWorkingName(const std::string& baseName, int& error);
  // Takes `name` into slot_ when nothing but the writer's own is at its
  // names: kTaken, kHeld, kPassed (the name is not held then) or kFailed.
  DownloadSlot::Take takeIfOwn(int folder, const std::string& name, uid_t owner);
  // Removes what runs that have ended left of any package in the folder
  // held: the lock files that no live run holds, and the files of the
  // further names (never a download's own name, whose partial file waits
  // for a later run of its package).
  void removeLeftWorkingNames();
  // "<download folder>/<name>", for texts.
  std::string shownPath(const std::string& name) const;
  // Shows the error and waits for the user's answer.
  static void showDownloadError(WorkflowManager& manager, int code, bool resumable);
  // Lets the working name go, shows `code` and ends the run as failed.
  void fail(int code);
  static int endAfterError(WorkflowManager& manager);
  DLEPrefStruct downloadPreferences() const;
  void sleep(std::chrono::milliseconds duration) const;
  void end(Outcome outcome);

  PackageDownloadSettings settings_;
  // Set by state 26 before the thread starts; read by the thread.
  WorkflowManager* manager_ = nullptr;
  std::atomic<Outcome> outcome_{Outcome::kNone};
  std::atomic<bool> ended_{true};
  std::atomic<bool> retriedAfterError113_{false};
  std::atomic<bool> retriedAfterError119_{false};
  // The download folder, reached as its writer and held open from the start
  // of a run of the download thread (a repeat keeps it) until the next run
  // reaches it again; and "/proc/self/fd/<descriptor>", through which the
  // engine writes there. Used by the download thread only.
  velna::ScopedFd folder_;
  std::string folderPath_;
  // The working name this run holds; used by the download thread only.
  DownloadSlot slot_;
};

// Adds the five states of the customised-package download, over one flow
// that the handlers share, to `handlers`.
void AddPackageDownloadStateHandlers(WorkflowStateHandlers& handlers,
                                     PackageDownloadSettings settings = {});
