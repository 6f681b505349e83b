#include "foundation/system/termination_signals.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "foundation/files/folder_walk.h"
#include "foundation/system/internal/termination_chain.h"

namespace VORERaruz {
namespace {

constexpr int kFolderSlots = 4;
// What the watch's descriptor carries: a signal (written by the handler)
// or the end of the watch.
constexpr uint64_t kSignalled = 1;
constexpr uint64_t kStop = 1ULL << 32;

struct FolderSlot {
  std::atomic<bool> ready{false};
  char path[PATH_MAX] = {};
};

FolderSlot g_folders[kFolderSlots];
// Orders the threads that register and forget folders (the signal handler
// only reads the slots).
std::mutex g_foldersMutex;
system_internal::TerminationChain g_chain;
std::once_flag g_installed;

// The watch's descriptor while a watch lives (-1 otherwise), the signal it
// is told of, and whether that one signal has been taken.
std::atomic<int> g_watchFd{-1};
std::atomic<int> g_watchedSignal{0};
std::atomic<bool> g_watchTaken{false};
// Whether the living watch absorbs the signals after the first one.
std::atomic<bool> g_watchAbsorbs{false};

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PassOn(int signal) {
  RemoveRegisteredFoldersNow();
  // Delivered once this handler returns, to the handler that was there
  // before (the channel's clean-up, then the default action).
  system_internal::PassTerminationSignalOn(signal, g_chain);
}

void OnTerminationSignal(int signal) {
  const int savedErrno = errno;
  const int watchFd = g_watchFd.load();
  // The signal is stored as it is taken: whoever sees it taken reads it.
  int none = 0;
  if (watchFd >= 0 && !g_watchTaken.load() &&
      g_watchedSignal.compare_exchange_strong(none, signal)) {
    g_watchTaken.store(true);
    const uint64_t one = kSignalled;
    ssize_t ignored = write(watchFd, &one, sizeof one);
    (void)ignored;
  } else if (watchFd >= 0 && g_watchAbsorbs.load()) {
    // The first signal's orderly end goes on.
  } else {
    PassOn(signal);
  }
  errno = savedErrno;
}

void InstallHandler() {
  std::call_once(g_installed, [] {
    system_internal::InstallTerminationHandler(&OnTerminationSignal, g_chain);
  });
}

}  // namespace

void RemoveRegisteredFoldersNow() {
  for (const FolderSlot& slot : g_folders) {
    if (slot.ready.load()) (void)RemoveTreeAtInSignalHandler(AT_FDCWD, slot.path);
  }
}

void RemoveFolderOnTerminationSignals(const std::string& folder) {
  if (folder.empty() || folder.size() >= PATH_MAX) return;
  std::lock_guard<std::mutex> lock(g_foldersMutex);
  for (FolderSlot& slot : g_folders) {
    if (slot.ready.load()) continue;
    std::memcpy(slot.path, folder.c_str(), folder.size() + 1);
    slot.ready.store(true);
    InstallHandler();
    return;
  }
}

void ForgetFolderOnTerminationSignals(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_foldersMutex);
  for (FolderSlot& slot : g_folders) {
    if (slot.ready.load() && folder == slot.path) slot.ready.store(false);
  }
}

TerminationSignalWatch::TerminationSignalWatch(std::function<void(int signal)> onSignal,
                                               std::chrono::milliseconds endWait,
                                               std::function<void(int signal)> onOverdue,
                                               LaterSignals laterSignals)
    : onSignal_(std::move(onSignal)),
      endWait_(endWait),
      onOverdue_(std::move(onOverdue)),
      wakeFd_(eventfd(0, EFD_CLOEXEC)) {
  if (wakeFd_ < 0) return;
  thread_ = std::thread(&TerminationSignalWatch::watch, this);
  g_watchedSignal.store(0);
  g_watchTaken.store(false);
  g_watchAbsorbs.store(laterSignals == LaterSignals::kAbsorbed);
  g_watchFd.store(wakeFd_);
  InstallHandler();
}

TerminationSignalWatch::~TerminationSignalWatch() {
  if (wakeFd_ < 0) return;
  // From here on a signal ends the process as it would without the watch.
  g_watchTaken.store(true);
  g_watchFd.store(-1);
  g_watchAbsorbs.store(false);
  const uint64_t stop = kStop;
  ssize_t ignored = write(wakeFd_, &stop, sizeof stop);
  (void)ignored;
  thread_.join();
  close(wakeFd_);
}

int TerminationSignalWatch::TakenSignal() { return g_watchedSignal.load(); }

void TerminationSignalWatch::allowMore(std::chrono::milliseconds more) {
  const int64_t until = SteadyNanoseconds() + std::chrono::nanoseconds(more).count();
  int64_t current = deadline_.load();
  while (current < until && !deadline_.compare_exchange_weak(current, until)) {
  }
}

void TerminationSignalWatch::watch() {
  uint64_t value = 0;
  for (;;) {
    const ssize_t got = read(wakeFd_, &value, sizeof value);
    if (got == sizeof value) break;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
  // Only one signal ever comes this way; the end of the watch may come with
  // it.
  if (!(value & kSignalled)) return;
  const int signal = g_watchedSignal.load();
  allowMore(endWait_);
  // The reaction runs on a thread of its own, so that the bound holds even
  // when the reaction itself cannot finish.
  std::thread reaction([this, signal] { onSignal_(signal); });
  if (value < kStop && !waitForEnd() && onOverdue_) onOverdue_(signal);
  reaction.join();
}

bool TerminationSignalWatch::waitForEnd() {
  for (;;) {
    int timeout = -1;
    if (onOverdue_) {
      const int64_t left = deadline_.load() - SteadyNanoseconds();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<int64_t>(left / 1'000'000 + 1, 60'000));
    }
    pollfd wake{wakeFd_, POLLIN, 0};
    const int ready = poll(&wake, 1, timeout);
    // Only the destructor writes now.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  }
}

}  // namespace VORERaruz
