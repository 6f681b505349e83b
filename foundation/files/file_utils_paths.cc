// Path helpers and the special-path guard.
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/files/internal/file_utils_internal.h"
#include "foundation/files/internal/mount_table.h"
#include "foundation/files/switch_to_login_user.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/sandbox_root.h"

namespace VORERaruz {

namespace file_utils_internal {

// Trailing slashes and runs of slashes before the last component are skipped: for "/a//b//" the
// last non-slash is "b", the slash before it is at 3, and the text ending before that run is "/a".
// "/" and "." are their own parents, and the climbing loops in GetExistentParentDirectory and
// CheckFileType rely on that to stop.
std::string Dirname(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  // Searching back from the slash drops a whole run of slashes. If nothing else precedes it, as in
  // "/a", the parent is the root.
  size_t parentEnd = path.find_last_not_of('/', slash);
  if (parentEnd == std::string::npos) return "/";
  return path.substr(0, parentEnd + 1);
}

std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  for (const MountEntry& entry : ReadMountTable()) points.push_back(entry.mountPoint);
  return points;
}

}  // namespace file_utils_internal

namespace {

using file_utils_internal::Dirname;

constexpr char kComponent[] = "FileUtils";

// A non-empty HOME wins over the user database, which is asked for the real user id. The result is
// empty when neither source gives a folder, so callers must test for that.
std::string ProcessHome() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r also returns 0 when there is no such user and then leaves result null, so both are
  // checked. The strings of the entry live in buffer; returning a std::string copies the folder
  // before buffer goes away.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
      entry.pw_dir) {
    return entry.pw_dir;
  }
  return "";
}

// Lexical standardisation: "//" and "/./" collapsed, ".." resolved in
// absolute paths (never above "/"), trailing "/" dropped.
std::string Standardise(const std::string& path) {
  if (path.empty()) return path;
  bool absolute = path[0] == '/';
  std::vector<std::string> parts;
  size_t position = 0;
  // The bound includes path.size() because position may land there after a trailing slash; that
  // gives one empty part, which is skipped. Taking the rest of the path sets position to size + 1
  // and ends the loop.
  while (position <= path.size()) {
    size_t end = path.find('/', position);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(position, end - position);
    position = end + 1;
    if (part.empty() || part == ".") continue;
    // In an absolute path ".." removes the part before it, or nothing at the root, so "/../.."
    // becomes "/". In a relative path it is kept, so "a/../b" stays as it is.
    if (part == ".." && absolute) {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  // A relative path whose parts all vanished, such as "./", becomes "." and not an empty string.
  if (out.empty()) out = absolute ? "/" : ".";
  return out;
}

// The path as the guard compares it: the real path when it exists (links
// resolved), else its lexical standard form.
std::string Canonical(const std::string& path) {
  std::string resolved;
  // The real path is tried on the text as given, so backslashes and a leading "~" are taken
  // literally here. They are converted only in the fallback below.
  if (FileUtils::getAbsoluteFilePath(path, resolved)) return resolved;
  std::string converted = path;
  FileUtils::ConvertPathToOSPath(converted);
  return converted;
}

// Folders that destructive operations must never take away: the system
// folders of Linux and the base folders of the folder table.
const char* const kSystemFolders[] = {
    "/", "/bin", "/boot", "/dev", "/etc", "/home", "/lib", "/lib32", "/lib64", "/libx32",
    "/lost+found", "/media", "/mnt", "/opt", "/proc", "/root", "/run", "/sbin", "/srv", "/sys",
    "/tmp", "/usr", "/usr/bin", "/usr/include", "/usr/lib", "/usr/lib32", "/usr/lib64",
    "/usr/libexec", "/usr/local", "/usr/local/bin", "/usr/local/lib", "/usr/local/sbin",
    "/usr/local/share", "/usr/sbin", "/usr/share", "/usr/src", "/var", "/var/cache", "/var/lib",
    "/var/local", "/var/log", "/var/mail", "/var/opt", "/var/run", "/var/spool", "/var/tmp",
    // The folder table's machine folders.
    file_utils_internal::kApplicationsFolder, "/opt/Velna/Utilities",
    file_utils_internal::kMachineAppSupportFolder, file_utils_internal::kMachineLibraryFolder,
    file_utils_internal::kSharedFolder, "/var/lib/Velna"};

// Matches whole paths and not prefixes: "/usr/share" is a system folder, "/usr/share/doc" is not.
// The argument must already be canonical, since "/usr/" would match no entry.
bool IsSystemFolder(const std::string& canonical) {
  for (const char* folder : kSystemFolders) {
    // The entry is compared as written. Where "/bin" is a link to "/usr/bin", the canonical path
    // is "/usr/bin", which matches through its own entry.
    if (canonical == folder) return true;
    // The same folders below the sandbox root are just as protected.
    if (!SandboxRoot().empty() && canonical == Canonical(ReRootPath(folder))) return true;
  }
  return false;
}

}  // namespace

// The order matters: backslashes are turned first so that "~\Logs" is seen as a home path, and the
// home folder is put in before Standardise so that its own extra slashes are cleaned too. The
// result is true for every input, the empty path included.
bool FileUtils::ConvertPathToOSPath(std::string& path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // Only "~" alone or followed by a slash means the home folder; "~other/x" stays a plain name.
  // Without a known home the "~" is kept.
  if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/')) {
    std::string home = ProcessHome();
    if (!home.empty()) path = home + path.substr(1);
  }
  path = Standardise(path);
  return true;
}

// realpath needs every component to exist. On failure out receives the input unchanged, so callers
// must look at the result to know whether links were resolved.
bool FileUtils::getAbsoluteFilePath(const std::string& path, std::string& out) {
  char buffer[PATH_MAX];
  if (path.empty() || !realpath(path.c_str(), buffer)) {
    out = path;
    return false;
  }
  out = buffer;
  return true;
}

bool FileUtils::GetParentDirectory(std::string& path) {
  if (path.empty()) return false;
  path = Dirname(path);
  return true;
}

// Joins text without normalising it: leading slashes of the component go, but those already ending
// the base stay, so "a//" and "b/" give "a//b/". An empty base or component fails and leaves the
// base untouched.
bool FileUtils::AppendPath(std::string& base, const std::string& component, void* /*logger*/) {
  if (base.empty() || component.empty()) return false;
  size_t start = component.find_first_not_of('/');
  if (base.back() != '/') base += "/";
  if (start != std::string::npos) base += component.substr(start);
  return true;
}

bool FileUtils::GetFileNameFromPath(const std::string& path, std::string& out,
                                    void* /*logger*/) {
  size_t slash = path.rfind('/');
  // Without a slash out keeps its old value although the call succeeds, so callers who pass bare
  // names must fill it beforehand. A path ending in a slash gives an empty name.
  if (slash != std::string::npos) out = path.substr(slash + 1);
  return true;
}

bool FileUtils::PathExists(const std::string& path, void* logger) {
  bool isDirectory = false;
  return PathExists(path, isDirectory, logger);
}

bool FileUtils::PathExists(const std::string& path, bool& isDirectory, void* /*logger*/) {
  struct stat info {};
  // stat follows links, so a dangling link counts as missing, as does a path that cannot be
  // examined for lack of permission.
  if (path.empty() || stat(path.c_str(), &info) != 0) {
    isDirectory = false;
    return false;
  }
  isDirectory = S_ISDIR(info.st_mode);
  return true;
}

std::string FileUtils::GetExistentParentDirectory(std::string path) {
  while (!path.empty() && !PathExists(path)) {
    std::string parent = Dirname(path);
    // Reaching a path that is its own parent means nothing on the way up exists; the empty result
    // tells the caller so.
    if (parent == path) return "";
    path = parent;
  }
  return path;
}

bool FileUtils::GetVolumeMountPoint(const std::string& path, std::string& out) {
  if (path.empty() || path[0] != '/') return false;
  // The path itself need not exist. Its nearest existing ancestor lies on the same mount, and its
  // real path is what can be compared with the mount table.
  std::string existing = GetExistentParentDirectory(path);
  if (existing.empty()) return false;
  std::string canonical;
  if (!getAbsoluteFilePath(existing, canonical)) return false;
  std::string best;
  for (const std::string& point : file_utils_internal::MountPoints()) {
    // The added slash keeps "/proc" from claiming "/process". The root needs its own test, because
    // "/" plus a slash would be "//", which no canonical path starts with.
    bool contains = point == "/" || canonical == point ||
                    canonical.compare(0, point.size() + 1, point + "/") == 0;
    // Mounts nest, so the longest matching one holds the path: "/proc" beats "/" for "/proc/self".
    if (contains && point.size() > best.size()) best = point;
  }
  if (best.empty()) return false;
  out = best;
  return true;
}

bool FileUtils::IsVolumeRoot(const std::string& path, void* /*logger*/) {
  std::string mountPoint;
  // Compares the text as given, so "/proc/" is not a volume root here. SpecialPathOf covers other
  // spellings by comparing the canonical path.
  return GetVolumeMountPoint(path, mountPoint) && mountPoint == path;
}

namespace {

// The kinds of special path, with the word the guard's log gives each.
enum class SpecialPath { kNone, kVolumeRoot, kSystem, kHome };

// The first match decides the kind: a mount point that is also a system folder, such as "/proc",
// is reported as a volume root.
SpecialPath SpecialPathOf(const std::string& path, const std::string& canonical) {
  bool mountPoint = FileUtils::IsVolumeRoot(path);
  for (const std::string& point : file_utils_internal::MountPoints()) {
    if (mountPoint) break;
    mountPoint = canonical == point;
  }
  if (mountPoint) return SpecialPath::kVolumeRoot;
  if (IsSystemFolder(canonical)) return SpecialPath::kSystem;
  SwitchToLoginUser user;
  // The home folder is made canonical as well; otherwise a home reached through a link would not
  // equal the resolved path.
  if (user.found() && canonical == Canonical(user.user().home)) return SpecialPath::kHome;
  return SpecialPath::kNone;
}

}  // namespace

bool FileUtils::IsOSSpecialPath(const std::string& path, void* logger) {
  // Indexed by the value of SpecialPath, so the entries must keep the order of that enum, as must
  // those in OSSpecialPathKind.
  static const char* const kLogged[] = {"", "Volume Root", "System path", "User home folder"};
  const SpecialPath kind = SpecialPathOf(path, Canonical(path));
  if (kind == SpecialPath::kNone) return false;
  UtilLogTo(logger, 40, kComponent, "Path %s is a special path: %s", path.c_str(),
            kLogged[static_cast<int>(kind)]);
  return true;
}

std::string FileUtils::OSSpecialPathKind(const std::string& path) {
  static const char* const kKinds[] = {"", "a mount point", "a system folder",
                                       "the console user's home folder"};
  return kKinds[static_cast<int>(SpecialPathOf(path, Canonical(path)))];
}

// Returns 1 when the path itself is a link, 2 when a folder above it is one, and 0 otherwise. A
// failing lstat counts as no link, so missing components do not stop the climb. A relative path is
// followed up to "." and no further.
int FileUtils::CheckFileType(const std::string& path, bool checkParents) {
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return 1;
  if (!checkParents) return 0;
  std::string current = path;
  while (true) {
    std::string parent = Dirname(current);
    if (parent == current) return 0;
    if (lstat(parent.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return 2;
    current = parent;
  }
}

std::string FileUtils::RenameExtension(const std::string& path,
                                       const std::string& newExtension) {
  size_t nameStart = path.rfind('/');
  nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/x.y/file" gets the extension appended. A
  // leading dot does count, so "/x/.profile" with ".bak" becomes "/x/.bak". The new extension must
  // bring its own dot.
  if (dot == std::string::npos || dot < nameStart) return path + newExtension;
  return path.substr(0, dot) + newExtension;
}

// Tries the plain name, then "(1)", "(2)" and so on before the extension, up to
// kMaxUniquifyAttempts, and returns an empty string when all are taken. The name is only looked
// up, not reserved or created.
std::string FileUtils::GetUniquifiedFileInDirectory(const std::string& folder,
                                                    const std::string& fileName) {
  std::string result = folder;
  if (!AppendPath(result, fileName)) return "";
  size_t nameStart = fileName.rfind('/');
  nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
  size_t dot = fileName.rfind('.');
  std::string base = fileName;
  std::string extension;
  // The split matches RenameExtension: ".profile" has an empty base, so its first alternative is
  // "(1).profile".
  if (dot != std::string::npos && dot >= nameStart) {
    base = fileName.substr(0, dot);
    extension = fileName.substr(dot);
  }
  for (int n = 0; n <= kMaxUniquifyAttempts; ++n) {
    if (n > 0) {
      result = folder;
      if (!AppendPath(result, base + "(" + std::to_string(n) + ")" + extension)) return "";
    }
    struct stat info {};
    // lstat: a dangling link still takes the name.
    if (lstat(result.c_str(), &info) != 0) return result;
  }
  return "";
}

bool FileUtils::SetWorkingDirectory(const std::string& path) {
  // The working directory belongs to the whole process, so this changes how relative paths resolve
  // in every thread.
  return !path.empty() && chdir(path.c_str()) == 0;
}

}  // namespace VORERaruz
