// The Linux answers of OSUtils: uname for the version and the machine, the
// session bus, xdg-mime and xdg-open for the file manager.

#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "foundation/system/os_utils.h"

extern char** environ;

namespace VORERaruz::OSUtils {
namespace {

// Bound of the ShowItems call: a file manager that is activated for it
// answers well within this.
constexpr uint64_t kShowItemsTimeoutUsec = 5'000'000;
// Bound of the look-up of the folders' handler, in seconds (xdg-mime reads
// a few small files and answers well within it).
constexpr std::chrono::seconds kHandlerLookupBound{2};

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

class SystemOpener : public FileManagerOpener {
 public:
  bool ShowItem(const std::string& fileUri) override {
    sd_bus* rawBus = nullptr;
    if (sd_bus_open_user(&rawBus) < 0) return false;
    std::unique_ptr<sd_bus, BusCloser> bus(rawBus);

    sd_bus_message* rawCall = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.FileManager1",
                                       "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems") < 0) {
      return false;
    }
    std::unique_ptr<sd_bus_message, MessageUnref> call(rawCall);
    // ShowItems(as uris, s startupId)
    if (sd_bus_message_append(call.get(), "ass", 1, fileUri.c_str(), "") < 0) return false;

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* rawReply = nullptr;
    const int result =
        sd_bus_call(bus.get(), call.get(), kShowItemsTimeoutUsec, &error, &rawReply);
    std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);
    sd_bus_error_free(&error);
    return result >= 0;
  }

  bool OpenFolder(const std::string& folder) override {
    // xdg-open runs the desktop's handler of folders (inode/directory, as
    // xdg-mime finds it); without one it falls back to the web browsers,
    // which take seconds to start and seldom show a folder, or fails. So
    // the handler is looked for first, within a bound: without one nothing
    // starts and the caller hears it at once. With one, xdg-open starts in
    // the background and nobody waits for it. A shell does both and exits,
    // so that neither xdg-open nor the handler (which may run as long as its
    // window stays open) is ever our child. The folder is a positional
    // argument, never part of the script. Exit codes: 0 started, 3 no
    // handler, 127 no xdg-open or xdg-mime.
    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string script =
        "command -v xdg-open >/dev/null && command -v xdg-mime >/dev/null || exit 127; "
        "handler=$(timeout " +
        std::to_string(kHandlerLookupBound.count()) +
        " xdg-mime query default inode/directory 2>/dev/null); "
        "[ -n \"$handler\" ] || exit 3; "
        "xdg-open \"$1\" &";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), "sh", folder.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", &spawn.actions, nullptr, const_cast<char**>(argv),
                    environ) != 0) {
      return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

}  // namespace

bool GetCurrentOSVersion(OSVersion& v) {
  struct utsname names;
  if (uname(&names) != 0) return false;
  return GetOSVersionFromOSVersionString(names.release, v);
}

bool GetCurrentOSBitness(OSBitness& b) {
  struct utsname names;
  if (uname(&names) != 0) return false;
  b = BitnessOfMachine(names.machine);
  return true;
}

FileManagerOpener& SystemFileManagerOpener() {
  static SystemOpener opener;
  return opener;
}

}  // namespace VORERaruz::OSUtils
