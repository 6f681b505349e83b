// The folder table: well-known folder numbers mapped to Linux locations.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/internal/file_utils_internal.h"
#include "foundation/files/switch_to_login_user.h"
#include "foundation/files/user_files.h"
#include "foundation/system/sandbox_root.h"
#include "foundation/system/user_file_access.h"

namespace VORERaruz {
namespace file_utils_internal {

const char kApplicationsFolder[] = "/opt/Velna";
const char kMachineAppSupportFolder[] = "/var/lib";
const char kMachineLibraryFolder[] = "/var/lib/Velna/Library";
const char kSharedFolder[] = "/var/lib/Velna/Shared";

std::string BundlePathForExecutable(const std::string& exe) {
  std::string macos = Dirname(exe);
  std::string contents = Dirname(macos);
  std::string bundle = Dirname(contents);
  auto endsWith = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (endsWith(macos, "/Contents/MacOS") && endsWith(bundle, ".app") && bundle.size() > 4 &&
      bundle[bundle.size() - 5] != '/') {
    return bundle;
  }
  return exe;
}

namespace {

// openat that never passes one of /proc's links to a process's folders (cwd,
// root, fd/N): they lead wherever that process is, not where the path says,
// so a user's ~/dl -> /proc/self/cwd would reach root's working folder.
// Kernels without openat2 open as before.
int OpenComponent(int folder, const char* name, int flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, folder, name, &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return openat(folder, name, flags);
}

}  // namespace

bool MakeDirs(const std::string& path, mode_t mode, const std::string& followUpTo,
              const std::optional<Owner>& owner) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  bool absolute = path[0] == '/';
  // Folders on the way are only passed through (O_PATH: search permission
  // is enough, as for a user whose home lies below a folder of mode 0711).
  velna::ScopedFd current(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return false;
  size_t position = absolute ? 1 : 0;
  while (position <= path.size()) {
    size_t end = path.find('/', position);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(position, end - position);
    position = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == ".." && end > followUpTo.size()) {
      errno = EINVAL;
      return false;
    }
    bool created = false;
    if (mkdirat(current.get(), component.c_str(), mode) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return false;
    }
    bool mayFollow = end <= followUpTo.size();
    int flags = (created ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC |
                (mayFollow ? 0 : O_NOFOLLOW);
    velna::ScopedFd next(OpenComponent(current.get(), component.c_str(), flags));
    if (!next.valid()) {
      if (errno == ELOOP) errno = ENOTDIR;
      return false;
    }
    if (created) {
      // mkdirat honours the umask; set the requested mode exactly.
      if (fchmod(next.get(), mode) != 0) return false;
      if (owner && fchown(next.get(), owner->uid, owner->gid) != 0) return false;
    }
    current = std::move(next);
  }
  return true;
}

}  // namespace file_utils_internal

namespace {

using file_utils_internal::MakeDirs;
using file_utils_internal::Owner;

enum class Base {
  kNone,
  kApplications,
  kMachineAppSupport,
  kMachineLibrary,
  kShared,
  kTemporary,
  kBundle,
  kBundleParent,
  kUserHome,
  kUserDocuments,
  kUserData,
  kUserLibrary,
  kUserConfig,
  kUserState,
  kUserDesktop,
  kUserDownloads,
};

struct Row {
  Base base;
  const char* suffix;
};

// Index = folder number. Text after the base is appended literally.
constexpr Row kRows[FileUtils::kLastPathType + 1] = {
    /* 0 */ {Base::kApplications, ""},
    /* 1 */ {Base::kNone, ""},
    /* 2 */ {Base::kMachineAppSupport, ""},
    /* 3 */ {Base::kMachineAppSupport, ""},
    /* 4 */ {Base::kNone, ""},
    /* 5 */ {Base::kNone, ""},
    /* 6 */ {Base::kNone, ""},
    /* 7 */ {Base::kNone, ""},
    /* 8 */ {Base::kNone, ""},
    /* 9 */ {Base::kUserHome, ""},
    /* 10 */ {Base::kUserDocuments, ""},
    /* 11 */ {Base::kNone, ""},
    /* 12 */ {Base::kUserData, ""},
    /* 13 */ {Base::kShared, ""},
    /* 14 */ {Base::kNone, ""},
    /* 15 */ {Base::kApplications, "/Utilities"},
    /* 16 */ {Base::kMachineLibrary, "/LaunchAgents/"},
    /* 17 */ {Base::kTemporary, ""},
    /* 18 */ {Base::kBundle, ""},
    /* 19 */ {Base::kBundleParent, ""},
    /* 20 */ {Base::kMachineAppSupport, "/Velna"},
    /* 21 */ {Base::kMachineAppSupport, "/Velna"},
    /* 22 */ {Base::kUserData, "/Velna"},
    /* 23 */ {Base::kShared, "/Velna"},
    /* 24 */ {Base::kMachineAppSupport, "/Velna/ZIZI"},
    /* 25 */ {Base::kUserData, "/Velna/ZIZI"},
    /* 26 */ {Base::kShared, "/Velna/ZIZI"},
    /* 27 */ {Base::kApplications, "/Utilities/RQM/"},
    /* 28 */ {Base::kMachineAppSupport, "/Velna/ZIZI/Velto"},
    /* 29 */ {Base::kUserData, "/Velna/ZIZI/Velto"},
    /* 30 */ {Base::kMachineAppSupport, "/Velna/RQM/RQMRefs"},
    /* 31 */ {Base::kMachineAppSupport, "/Velna/KWRRefs"},
    /* 32 */ {Base::kMachineAppSupport, "/Velna/KWRRefs"},
    /* 33 */ {Base::kMachineAppSupport, "/Velna/KWR"},
    /* 34 */ {Base::kMachineAppSupport, "/Velna/KWR"},
    /* 35 */ {Base::kApplications, "/Utilities/Velna Vorella/"},
    /* 36 */ {Base::kApplications, "/Utilities/Velna Vorella/"},
    /* 37 */ {Base::kMachineLibrary, "/Preferences"},
    /* 38 */ {Base::kUserConfig, ""},
    /* 39 */ {Base::kUserState, ""},
    /* 40 */ {Base::kMachineLibrary, ""},
    /* 41 */ {Base::kUserLibrary, ""},
    /* 42 */ {Base::kUserDesktop, ""},
    /* 43 */ {Base::kUserDownloads, ""},
};

bool IsUserBase(Base base) { return base >= Base::kUserHome; }

// A value taken from the environment or from user-dirs.dirs, placed below
// the sandbox root unless it already lies there.
std::string ReRootUnlessInside(const std::string& path) {
  std::string root = SandboxRoot();
  if (root.empty()) return path;
  if (path == root || path.compare(0, root.size() + 1, root + "/") == 0) return path;
  return ReRootPath(path);
}

// An XDG base-directory variable; only honoured for the process's own user
// (root looking up the console user's folders must not use root's settings)
// and only when absolute, as the XDG rules ask.
std::string XdgVariable(const char* name, bool ownUser) {
  if (!ownUser) return "";
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return "";
  return ReRootUnlessInside(value);
}

// One entry of `user`'s user-dirs.dirs ("XDG_DOWNLOAD_DIR" and so on), or
// `home` + "/" + `fallback` when the file does not name it.
std::string XdgUserDir(const ConsoleUserInfo& user, const std::string& configHome,
                       const std::string& home, const char* key, const char* fallback) {
  // The user's own file, read as the user would read it: only a regular one
  // of sane size, never through a link at its name, so neither a FIFO nor a
  // link to a file only root may read ever counts.
  std::string content;
  if (!ReadUserFile(user, configHome + "/user-dirs.dirs", kMaxUserSettingsFileSize, content)) {
    content.clear();
  }
  std::istringstream file(content);
  std::string line;
  std::string prefix = std::string(key) + "=";
  while (std::getline(file, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.find("..") != std::string::npos) break;
    if (value == "$HOME" || value == "$HOME/") return home;
    if (value.compare(0, 6, "$HOME/") == 0) return home + value.substr(5);
    if (!value.empty() && value[0] == '/') return ReRootUnlessInside(value);
    break;
  }
  return home + "/" + fallback;
}

std::string ExecutablePath() {
  std::string buffer(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return "";
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

struct Resolved {
  std::string path;
  // Folder to create when missing (best effort) before answering.
  std::string create;
  mode_t mode = 0755;
  // For user folders: the part that may contain links (the user's home or an
  // XDG folder of the process's own user), and the user a root process hands
  // a missing home to.
  std::string followUpTo;
  std::optional<Owner> owner;
  // The user whose folder it is: everything made below the home is made as
  // them.
  ConsoleUserInfo user;
  bool creationRequired = false;
};

bool ResolveUserBase(Base base, Resolved& out) {
  SwitchToLoginUser user;
  if (!user.found()) return false;
  const std::string& home = user.user().home;
  bool ownUser = !user.isOtherUser();
  out.user = user.user();
  if (geteuid() == 0 && user.user().uid != 0) {
    out.owner = Owner{user.user().uid, user.user().gid};
  }
  out.mode = 0700;
  out.followUpTo = home;
  auto withXdg = [&](const char* variable, const std::string& fallback) {
    std::string value = XdgVariable(variable, ownUser);
    if (value.empty()) return fallback;
    out.followUpTo = value;
    return value;
  };
  std::string configHome = withXdg("XDG_CONFIG_HOME", home + "/.config");
  out.followUpTo = home;
  switch (base) {
    case Base::kUserHome:
      out.path = home;
      return true;
    case Base::kUserDocuments:
      out.path = XdgUserDir(out.user, configHome, home, "XDG_DOCUMENTS_DIR", "Documents");
      break;
    case Base::kUserDesktop:
      out.path = XdgUserDir(out.user, configHome, home, "XDG_DESKTOP_DIR", "Desktop");
      break;
    case Base::kUserDownloads:
      out.path = XdgUserDir(out.user, configHome, home, "XDG_DOWNLOAD_DIR", "Downloads");
      break;
    case Base::kUserData:
      out.path = withXdg("XDG_DATA_HOME", home + "/.local/share");
      break;
    case Base::kUserLibrary:
      out.path = home + "/.local";
      break;
    case Base::kUserConfig:
      out.path = withXdg("XDG_CONFIG_HOME", home + "/.config");
      break;
    case Base::kUserState:
      out.path = withXdg("XDG_STATE_HOME", home + "/.local/state");
      out.creationRequired = true;
      break;
    default:
      return false;
  }
  // A folder named by user-dirs.dirs outside the home is not created here.
  if (out.followUpTo == home && out.path.compare(0, home.size() + 1, home + "/") != 0) {
    return true;
  }
  out.create = out.path;
  return true;
}

// Makes a user folder. The home itself, when missing (as below a sandbox
// root), is made by this process and handed to its user; everything below
// it is made as the user (ScopedUserFileAccess, whatever the path says) and
// never through a link.
bool MakeUserFolder(const Resolved& resolved) {
  if (resolved.owner &&
      !MakeDirs(resolved.followUpTo, resolved.mode, resolved.followUpTo, resolved.owner)) {
    return false;
  }
  ScopedUserFileAccess asUser(resolved.user);
  return asUser.usable() &&
         MakeDirs(resolved.create, resolved.mode, resolved.followUpTo, std::nullopt);
}

bool Resolve(Base base, Resolved& out) {
  switch (base) {
    case Base::kNone:
      return false;
    case Base::kApplications:
      out.path = ReRootPath(file_utils_internal::kApplicationsFolder);
      out.create = out.path;
      return true;
    case Base::kMachineAppSupport:
      out.path = ReRootPath(file_utils_internal::kMachineAppSupportFolder);
      out.create = out.path;
      return true;
    case Base::kMachineLibrary:
      out.path = ReRootPath(file_utils_internal::kMachineLibraryFolder);
      out.create = out.path;
      return true;
    case Base::kShared:
      out.path = ReRootPath(file_utils_internal::kSharedFolder);
      out.create = out.path;
      return true;
    case Base::kTemporary:
      out.path = ReRootPath("/tmp");
      if (!SandboxRoot().empty()) {
        out.create = out.path;
        out.mode = 0700;
      }
      return true;
    case Base::kBundle:
    case Base::kBundleParent: {
      // The running program is where it is: never re-rooted.
      std::string exe = ExecutablePath();
      if (exe.empty()) return false;
      out.path = file_utils_internal::BundlePathForExecutable(exe);
      if (base == Base::kBundleParent) out.path = file_utils_internal::Dirname(out.path);
      return true;
    }
    default:
      return ResolveUserBase(base, out);
  }
}

}  // namespace

bool FileUtils::GetDirectoryPath(PathType type, std::string& out, void* /*logger*/) {
  if (type < 0 || type > kLastPathType) return false;
  const Row& row = kRows[type];
  Resolved resolved;
  if (!Resolve(row.base, resolved)) return false;
  if (!resolved.create.empty()) {
    // The sandbox root itself may be a link (a temporary folder); links are
    // refused only inside user folders.
    bool made = IsUserBase(row.base)
                    ? MakeUserFolder(resolved)
                    : MakeDirs(resolved.create, resolved.mode, resolved.create, std::nullopt);
    if (!made && resolved.creationRequired) return false;
  }
  out = resolved.path + row.suffix;
  return true;
}

bool FileUtils::GetMachineFontsFolder(std::string& out) {
  out = ReRootPath("/usr/local/share/fonts");
  return true;
}

}  // namespace VORERaruz
