#pragma once

#include <string>
#include <vector>

namespace VORERaruz {

// Starting, stopping and finding other programs, and opening web pages.
// Static members only; no state except the injectable URL opener. A `logger`
// argument, when not null, is a `zizi::Logger*` receiving the lines (component
// "ProcessUtils"); when null they go to the utility-layer hooks.
class ProcessUtils {
 public:
  // Starts the program at `path` with `arguments` (argv[1..], no shell) and
  // the caller's environment, working folder, standard streams and ids.
  // True when it was started. With `waitForExit` the call blocks, without a
  // time limit, until the program ends and `exitCode` receives its exit
  // status (the signal number when a signal ended it); otherwise `exitCode`
  // is not written and the program is reaped in the background.
  // `bringToFront` only logs: Linux has no way to raise another program's
  // window. `ignoredOut` and `ignoredIn` are neither written nor read.
  static bool LaunchProcess(const std::string& path, const std::vector<std::string>& arguments,
                            unsigned long& ignoredOut, bool waitForExit,
                            unsigned long& exitCode, bool bringToFront, const int& ignoredIn,
                            void* logger = nullptr);

  // Like LaunchProcess without waiting, but the program starts in a session
  // and process group of its own (setsid): the signals of the caller's
  // terminal (its Ctrl-C, its closing) never reach it. Used to start the
  // elevated copy, which must finish the work it begins.
  static bool LaunchProcessInOwnSession(const std::string& path,
                                        const std::vector<std::string>& arguments,
                                        void* logger = nullptr);

  // Like LaunchProcess, but the program runs as the console user: before exec
  // the child takes that user's groups, gid and uid (real, effective and
  // saved) and gets their HOME, USER and LOGNAME. The caller keeps its own
  // ids. False, with nothing started, when there is no console user or when
  // the root process cannot drop to that user. A process that is not root
  // and is not the console user starts the program as itself (logged).
  static bool LaunchProcessDeElevated(const std::string& path,
                                      const std::vector<std::string>& arguments,
                                      unsigned long& ignoredOut, bool waitForExit,
                                      unsigned long& exitCode, bool bringToFront,
                                      void* logger = nullptr);

  // Kills (SIGKILL) every process whose executable's file name equals `name`
  // (unless `matchByPathOnly`), whose executable path begins with
  // `pathPrefix` (when not empty) and whose effective user's account name is
  // `ownerName` (when not empty). Never kills the calling process; a process
  // that is gone already counts as killed. Returns the number killed, 0 at
  // once for `matchByPathOnly` with an empty prefix, or -1 when /proc cannot
  // be read or a kill failed (then `failedName` = that process's file name).
  static int KillAllProcessInstancesEx(const std::string& name, std::string& failedName,
                                       const std::string& pathPrefix, bool matchByPathOnly,
                                       const std::string& ownerName, void* logger = nullptr);
  static void KillAllProcessInstances(const std::string& name, const std::string& pathPrefix,
                                      bool matchByPathOnly, const std::string& ownerName,
                                      void* logger = nullptr);

  // Opens an http or https `url` in the user's browser through the URL
  // opener (xdg-open unless replaced). With `addTrackingQuery`
  // "mv=product&mv2=zepc" is added to the query. False for an empty URL,
  // another scheme, an opener that cannot be started or one that reports
  // failure within a few seconds.
  static bool OpenURL(const std::string& url, bool addTrackingQuery);

  // Replaces the URL opener (a program found through PATH, called with the
  // URL as its one argument). An empty name restores "xdg-open".
  static void SetURLOpener(const std::string& program);
};

// `out` = the executable path of process `pid` (/proc/<pid>/exe, else the
// first string of its command line). False when neither can be read.
bool getProcessNameFromPID(int pid, std::string& out);

}  // namespace VORERaruz
