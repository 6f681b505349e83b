#pragma once

#include <functional>
#include <string>
#include <thread>

namespace VORERaruz {

// What SIGTERM, SIGINT and SIGHUP do in the installer's processes, on top of
// the removal of the channel's pipes (foundation/ipc/channel_cleanup.h).
// The handler of this file is installed over that one and hands every
// signal it does not keep on to it: the process then ends by the signal as
// before.

// Makes a termination signal that ends the process first remove `folder`
// with everything in it (without following links): the elevated copy's
// private folder. A few folders can be registered; call from the main
// thread before the folder is used.
void RemoveFolderOnTerminationSignals(const std::string& folder);

// Turns the first SIGTERM or SIGINT that arrives while the watch lives into
// a call of `onSignal` (with the signal's number) on a thread of the
// watch's own, instead of the end of the process: the run can end in order
// (a silent run cancels as the user's cancel does). A later SIGTERM or
// SIGINT, and SIGHUP, end the process as without the watch. One watch at a
// time; destroyed, it joins its thread (wait for a running `onSignal`).
class TerminationSignalWatch {
 public:
  explicit TerminationSignalWatch(std::function<void(int signal)> onSignal);
  ~TerminationSignalWatch();
  TerminationSignalWatch(const TerminationSignalWatch&) = delete;
  TerminationSignalWatch& operator=(const TerminationSignalWatch&) = delete;

 private:
  void watch();

  std::function<void(int)> onSignal_;
  int wakeFd_ = -1;  // eventfd: the signal handler writes 1, the destructor 2
  std::thread thread_;
};

}  // namespace VORERaruz
