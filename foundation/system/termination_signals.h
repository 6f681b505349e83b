#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "foundation/files/folder_walk.h"

namespace VORERaruz {

// What SIGTERM, SIGINT and SIGHUP do in the installer's processes, on top of
// the removal of the channel's pipes (foundation/ipc/channel_cleanup.h).
// The handler of this file is installed over that one and hands every
// signal it does not keep on to it: the process then ends by the signal as
// before.

// How deep the removal of a registered folder goes (the folder itself at
// 0): it runs in a signal handler, on the stack of whichever thread the
// signal interrupts, and each level takes about 1 KiB of it. The registered
// folders are the run's own, a few levels deep; what lies deeper stays.
inline constexpr int kRegisteredFolderDepth = kSignalHandlerRemovalDepth;

// Makes a termination signal that ends the process first remove `folder`
// with everything in it (without following links, down to
// kRegisteredFolderDepth): the elevated copy's private folder, the page's
// resources folder. A few folders can be registered; call before the
// folder is used.
void RemoveFolderOnTerminationSignals(const std::string& folder);

// Takes `folder` off the list again (its owner has removed it).
void ForgetFolderOnTerminationSignals(const std::string& folder);

// Removes the registered folders now, as a signal would: for a process that
// ends at once without its own clean-up. Async-signal-safe.
void RemoveRegisteredFoldersNow();

// Turns the first SIGTERM, SIGINT or SIGHUP that arrives while the watch
// lives into a call of `onSignal` (with the signal's number) on a thread of
// the watch's own, instead of the end of the process: the run can end in
// order (it cancels as the user's cancel does). A later signal ends the
// process as without the watch. One watch at a time; destroyed, it joins its
// thread (waits for a running `onSignal`).
//
// With `onOverdue`, the watch bounds that orderly end: when the watch still
// lives `endWait` after the signal (or after the latest allowMore), its
// thread calls `onOverdue` with the signal, which is meant to end the
// process (a thread of the run waits on something that nothing stops).
//
// With `laterSignals` kAbsorbed, a signal after the first one changes
// nothing while the watch lives: the process that the first one asked to
// end does so in order, whatever follows (the elevated copy, whose work
// past its point of no return must finish and be recorded).
class TerminationSignalWatch {
 public:
  enum class LaterSignals { kEndTheProcess, kAbsorbed };
  explicit TerminationSignalWatch(std::function<void(int signal)> onSignal,
                                  std::chrono::milliseconds endWait = {},
                                  std::function<void(int signal)> onOverdue = nullptr,
                                  LaterSignals laterSignals = LaterSignals::kEndTheProcess);
  ~TerminationSignalWatch();
  TerminationSignalWatch(const TerminationSignalWatch&) = delete;
  TerminationSignalWatch& operator=(const TerminationSignalWatch&) = delete;

  // The run shows that it still works towards its end: the overdue call
  // waits at least `more` from now. Any thread.
  void allowMore(std::chrono::milliseconds more);

  // The signal that the process's watch has taken, from the moment it
  // arrived: the handler notes it before `onSignal` runs on the watch's
  // thread, which a loaded machine may start much later. 0 while none came
  // (each new watch starts at 0). Any thread; async-signal-safe.
  static int TakenSignal();

 private:
  void watch();
  // Waits for the watch's end, until the deadline when there is an overdue
  // call; false when the deadline passed.
  bool waitForEnd();

  std::function<void(int)> onSignal_;
  std::chrono::milliseconds endWait_;
  std::function<void(int)> onOverdue_;
  // The steady clock's time (nanoseconds) before which the overdue call
  // does not come.
  std::atomic<int64_t> deadline_{0};
  int wakeFd_ = -1;  // eventfd: the signal handler writes 1, the destructor 2^32
  std::thread thread_;
};

}  // namespace VORERaruz
