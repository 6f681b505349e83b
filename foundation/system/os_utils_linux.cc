// The Linux answers of OSUtils: uname for the version and the machine, the
// session bus and xdg-open for the file manager.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "foundation/base/scoped_fd.h"
#include "foundation/system/os_utils.h"

extern char** environ;

namespace VORERaruz::OSUtils {
namespace {

// Bound of the ShowItems call: a file manager that is activated for it
// answers well within this.
constexpr uint64_t kShowItemsTimeoutUsec = 5'000'000;
// How long xdg-open may take to say that nothing opens the folder: when it
// has not answered by then, the folder's handler runs.
constexpr std::chrono::milliseconds kXdgOpenAnswerBound{3000};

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
    // xdg-open runs the folder's handler in its own foreground and answers
    // with the handler's status, or at once with a failure when nothing on
    // the machine opens folders. A shell checks that xdg-open exists,
    // starts it in the background and exits at once, so that neither
    // xdg-open nor the handler (which may run as long as its window stays
    // open) is ever our child; the background job writes xdg-open's status
    // to our pipe (descriptor 3, closed for xdg-open itself) when it ends.
    // The folder is a positional argument, never part of the script.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    velna::ScopedFd answer(ends[0]);
    // Above 3, so that its move to 3 in the child is a real copy (one
    // without close-on-exec).
    velna::ScopedFd answerWriter(fcntl(ends[1], F_DUPFD_CLOEXEC, 4));
    close(ends[1]);
    if (!answerWriter.valid()) return false;
    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, answerWriter.get(), 3);
    const char* argv[] = {"/bin/sh",
                          "-c",
                          "command -v xdg-open >/dev/null || exit 127; "
                          "{ xdg-open \"$1\" 3>&-; echo \"$?\" >&3; } &",
                          "sh",
                          folder.c_str(),
                          nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", &spawn.actions, nullptr, const_cast<char**>(argv),
                    environ) != 0) {
      return false;
    }
    answerWriter.reset();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    return HandlerStarted(answer.get());
  }

 private:
  // Reads xdg-open's status from `fd`: true when it is 0, or when none
  // came within the bound (the handler still runs: a file manager that
  // stays in xdg-open's foreground); false for any other status, or when
  // the job ended without one.
  static bool HandlerStarted(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kXdgOpenAnswerBound;
    std::string text;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd wait{fd, POLLIN, 0};
      const int ready = poll(&wait, 1, static_cast<int>(left.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (ready == 0) return true;
      char buffer[16];
      const ssize_t got = read(fd, buffer, sizeof(buffer));
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (got == 0) break;
      text.append(buffer, static_cast<size_t>(got));
      if (text.size() > 8) break;
    }
    return text == "0\n";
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
