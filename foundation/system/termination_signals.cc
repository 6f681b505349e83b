#include "foundation/system/termination_signals.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "foundation/files/internal/tree_removal.h"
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
system_internal::TerminationChain g_chain;
std::once_flag g_installed;

// The watch's descriptor while a watch lives (-1 otherwise), the signal it
// is told of, and whether that one signal has been taken.
std::atomic<int> g_watchFd{-1};
std::atomic<int> g_watchedSignal{0};
std::atomic<bool> g_watchTaken{false};

void PassOn(int signal) {
  for (const FolderSlot& slot : g_folders) {
    if (slot.ready.load()) (void)files_internal::RemoveTreeAt(AT_FDCWD, slot.path);
  }
  // Delivered once this handler returns, to the handler that was there
  // before (the channel's clean-up, then the default action).
  system_internal::PassTerminationSignalOn(signal, g_chain);
}

void OnTerminationSignal(int signal) {
  const int savedErrno = errno;
  const int watchFd = g_watchFd.load();
  if (signal != SIGHUP && watchFd >= 0 && !g_watchTaken.exchange(true)) {
    g_watchedSignal.store(signal);
    const uint64_t one = kSignalled;
    ssize_t ignored = write(watchFd, &one, sizeof one);
    (void)ignored;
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

void RemoveFolderOnTerminationSignals(const std::string& folder) {
  if (folder.empty() || folder.size() >= PATH_MAX) return;
  for (FolderSlot& slot : g_folders) {
    if (slot.ready.load()) continue;
    std::memcpy(slot.path, folder.c_str(), folder.size() + 1);
    slot.ready.store(true);
    InstallHandler();
    return;
  }
}

TerminationSignalWatch::TerminationSignalWatch(std::function<void(int signal)> onSignal)
    : onSignal_(std::move(onSignal)), wakeFd_(eventfd(0, EFD_CLOEXEC)) {
  if (wakeFd_ < 0) return;
  thread_ = std::thread(&TerminationSignalWatch::watch, this);
  g_watchTaken.store(false);
  g_watchFd.store(wakeFd_);
  InstallHandler();
}

TerminationSignalWatch::~TerminationSignalWatch() {
  if (wakeFd_ < 0) return;
  // From here on a signal ends the process as it would without the watch.
  g_watchTaken.store(true);
  g_watchFd.store(-1);
  const uint64_t stop = kStop;
  ssize_t ignored = write(wakeFd_, &stop, sizeof stop);
  (void)ignored;
  thread_.join();
  close(wakeFd_);
}

void TerminationSignalWatch::watch() {
  for (;;) {
    uint64_t value = 0;
    const ssize_t got = read(wakeFd_, &value, sizeof value);
    if (got < 0 && errno == EINTR) continue;
    if (got != sizeof value) return;
    if (value & kSignalled) onSignal_(g_watchedSignal.load());
    if (value >= kStop) return;
  }
}

}  // namespace VORERaruz
