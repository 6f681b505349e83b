#include "foundation/ipc/channel_cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "foundation/files/run_folder.h"
#include "foundation/ipc/internal/channel_cleanup_registry.h"
#include "foundation/system/internal/termination_chain.h"

namespace CommunicationBridge {
namespace {

// A process holds one or two channels at a time; a few more slots cover
// channels that are being replaced.
constexpr int kSlots = 8;
constexpr size_t kNameLength = 128;
constexpr size_t kFilesPerFolder = 3;

enum SlotState : int { kFree = 0, kFilling = 1, kReady = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  int dirFd = -1;
  char folder[PATH_MAX] = {};
  char files[kFilesPerFolder][kNameLength] = {};
};

Slot g_slots[kSlots];

VORERaruz::system_internal::TerminationChain g_chain;

bool CopyInto(char* target, size_t size, const std::string& text) {
  if (text.size() >= size) return false;
  std::memcpy(target, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

int RegisterChannelFolder(int dirFd, const std::string& folderPath,
                          std::initializer_list<std::string> fileNames) {
  if (fileNames.size() > kFilesPerFolder) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    Slot& slot = g_slots[i];
    bool copied = CopyInto(slot.folder, sizeof slot.folder, folderPath);
    size_t index = 0;
    for (const std::string& name : fileNames) {
      copied = copied && CopyInto(slot.files[index++], kNameLength, name);
    }
    for (; index < kFilesPerFolder; ++index) slot.files[index][0] = '\0';
    if (!copied) {
      slot.state.store(kFree);
      return -1;
    }
    slot.dirFd = dirFd;
    slot.state.store(kReady);
    return i;
  }
  return -1;
}

void UnregisterChannelFolder(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  g_slots[slot].state.store(kFree);
}

void RemoveRegisteredChannelFolders() {
  for (Slot& slot : g_slots) {
    if (slot.state.load() != kReady) continue;
    for (const char* file : slot.files) {
      if (file[0] != '\0') unlinkat(slot.dirFd, file, 0);
    }
    unlinkat(slot.dirFd, VORERaruz::kRunFolderMarker, 0);
    // rmdir never follows a link put in the folder's place.
    rmdir(slot.folder);
  }
}

void RemoveChannelFoldersNow() { RemoveRegisteredChannelFolders(); }

void RemoveChannelFoldersOnTerminationSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The previous disposition (normally the default: end the process) then
    // handles the same signal; it is delivered when the handler returns.
    VORERaruz::system_internal::InstallTerminationHandler(
        &VORERaruz::system_internal::CleanUpThenPassOn<&RemoveRegisteredChannelFolders,
                                                        &g_chain>,
        g_chain);
  });
}

}  // namespace CommunicationBridge
