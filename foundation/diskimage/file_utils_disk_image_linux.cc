// Disk images of VORERaruz::FileUtils: squashfs images with the trailer,
// attached with squashfuse or a loop mount, listed from /proc/self/mountinfo.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/diskimage/disk_image_tools.h"
#include "foundation/diskimage/disk_image_trailer.h"
#include "foundation/diskimage/internal/mount_table.h"
#include "foundation/diskimage/tool_runner.h"
#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"

namespace VORERaruz {
namespace {

using velna::diskimage::AttachMethod;
using velna::diskimage::GetToolConfig;
using velna::diskimage::RunTool;
using velna::diskimage::Succeeded;
using velna::diskimage::ToolConfig;
using velna::diskimage::internal::ImagePathOfMount;
using velna::diskimage::internal::IsImageMount;
using velna::diskimage::internal::MountEntry;
using velna::diskimage::internal::ReadMountTable;
using velna::diskimage::internal::StandardisePath;

constexpr char kComponent[] = "FileUtils";

// squashfuse's options are comma-separated; "," and "\" in the image path
// are escaped with "\".
std::string EscapeFuseOption(const std::string& value) {
  // Example: "/a,b" becomes "/a\,b". Without the backslash the option parser would end the value
  // at the comma and read "b" as an option of its own.
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Picks the tool by ResolveMethod and runs it under the configured time limit. Success means only
// that the tool exited 0 in time; the mount table is not consulted here. The caller has to pass an
// absolute mount point that exists.
bool Attach(const std::string& image, const std::string& mountPoint, void* logger) {
  ToolConfig config = GetToolConfig();
  AttachMethod method = velna::diskimage::ResolveMethod(config);
  velna::diskimage::ToolResult result;
  if (method == AttachMethod::kLoop) {
    // With nosuid and nodev, set-user-ID bits and device nodes inside the image have no effect.
    // The "--" ends the options, so an image path that starts with "-" is still taken as an
    // operand.
    result = RunTool(config.mount,
                     {"-t", "squashfs", "-o", "loop,ro,nosuid,nodev", "--", image, mountPoint},
                     config.timeoutMillis, false);
  } else if (method == AttachMethod::kFuse) {
    // The image's own path becomes the mount's source, so the table tells
    // which image is attached where.
    std::string standard = StandardisePath(image);
    // The subtype makes the mount table show "fuse.squashfuse", the type IsImageMount tests for,
    // and ImagePathOfMount later reads fsname back as the image path. Only the copy inside the
    // option string is escaped; the operand is passed as it is.
    result = RunTool(config.squashfuse,
                     {"-o", "ro,subtype=squashfuse,fsname=" + EscapeFuseOption(standard),
                      standard, mountPoint},
                     config.timeoutMillis, false);
  } else {
    UtilLogTo(logger, 50, kComponent, "Neither squashfuse nor loop mounts can attach %s",
              image.c_str());
    return false;
  }
  // A timeout gets its own line because the caller's message does not tell it from other failures.
  // Succeeded below is false for it as well.
  if (result.timedOut) {
    UtilLogTo(logger, 50, kComponent, "Attaching %s timed out", image.c_str());
  }
  return Succeeded(result);
}

// The mount point of the first attached image whose file is `image`.
std::string FindAttached(const std::string& image) {
  // Both sides go through StandardisePath, so an image attached under its real path is also found
  // when asked for through a symbolic link or with ".." in the path.
  std::string wanted = StandardisePath(image);
  for (const MountEntry& entry : ReadMountTable()) {
    if (!IsImageMount(entry)) continue;
    std::string path = ImagePathOfMount(entry);
    // An empty path means the image behind this mount is unknown, and such an entry must not
    // match.
    if (!path.empty() && StandardisePath(path) == wanted) return entry.mountPoint;
  }
  return "";
}

// stat follows links, so a link to a folder is accepted as a mount point, while a plain file gives
// false. When stat fails, the folder is created without taking over the owner and group of its
// ancestor.
bool EnsureMountPoint(const std::string& mountPoint) {
  struct stat info {};
  if (stat(mountPoint.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  return FileUtils::CreateDirectoryAtPath(mountPoint, false);
}

// "/a/App/" gives "App", a path without "/" comes back whole, and "/" gives an empty string,
// because the loop keeps a lone "/" and nothing follows it.
std::string LastComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

// Maps each trailer status to a log line and a result. ReadTrailerData writes `out` only on kOk,
// so on failure the caller keeps its old text.
bool FileUtils::GetEmbeddedDataFromDMG(const std::string& dmgPath, std::string& out) {
  UtilLog(30, kComponent, "Mounted DMG path : %s", dmgPath.c_str());
  using velna::diskimage::TrailerStatus;
  TrailerStatus status = velna::diskimage::ReadTrailerData(dmgPath, out);
  switch (status) {
    case TrailerStatus::kOk:
      return true;
    case TrailerStatus::kUnreadable:
      UtilLog(50, kComponent, "Unable to read DMG file from path: %s", dmgPath.c_str());
      return false;
    case TrailerStatus::kNoTrailer:
      UtilLog(50, kComponent, "No disk image trailer in %s", dmgPath.c_str());
      return false;
    case TrailerStatus::kOutOfBounds:
    case TrailerStatus::kTooLarge:
      UtilLog(50, kComponent, "Disk image trailer of %s names data outside the file",
              dmgPath.c_str());
      return false;
  }
  // Reached only if the status held none of the listed values; the switch has no default, so a
  // compiler can point out a status added later.
  return false;
}

// `mountedHere` is set to true when this call attached the image and is otherwise not written, so
// a caller that wants to know whether it must detach later has to set it to false first.
bool FileUtils::MountDmgAtPath(const std::string& dmgPath, const std::string& mountPoint,
                               std::string& actualMountPoint, bool /*ignored*/,
                               bool& mountedHere, void* logger) {
  // An image is attached once at a time, as the macOS tool insisted: a second
  // request finds the first attachment below.
  bool attachedHere = false;
  // The order of the tests matters: EnsureMountPoint may create a folder, so it runs last, after
  // it is known that the image is not attached yet and that the mount point is absolute.
  if (FindAttached(dmgPath).empty() && !mountPoint.empty() && mountPoint[0] == '/' &&
      EnsureMountPoint(mountPoint)) {
    attachedHere = Attach(dmgPath, mountPoint, logger);
  }
  if (attachedHere) {
    actualMountPoint = mountPoint;
    mountedHere = true;
    return !mountPoint.empty();
  }
  // Control also comes here when the image was attached before or the mount point was refused, not
  // just when the tool failed. The table is read afresh, so an attachment that took effect despite
  // a reported failure is still found.
  UtilLogTo(logger, 50, kComponent,
            "NOTE Failed to mount the package dmg. checking if already mounted...");
  actualMountPoint = FindAttached(dmgPath);
  if (actualMountPoint.empty()) {
    UtilLogTo(logger, 50, kComponent, "Error Failed to find the already mounted location ....");
  }
  return !actualMountPoint.empty();
}

bool FileUtils::UnmountDmgAtPath(const std::string& mountPath, void* logger) {
  std::string wanted = StandardisePath(mountPath);
  const MountEntry* found = nullptr;
  // `found` points into this vector, so the table has to be held in a variable; iterating over the
  // returned temporary would leave the pointer dangling after the loop.
  std::vector<MountEntry> table = ReadMountTable();
  // The last entry for a mount point is the one on top.
  for (const MountEntry& entry : table) {
    if (!wanted.empty() && entry.mountPoint == wanted) found = &entry;
  }
  // Only attached images are detached here, never another file system.
  if (found == nullptr || !IsImageMount(*found)) {
    UtilLogTo(logger, 50, kComponent, "Error Failed to unmount");
    return false;
  }
  ToolConfig config = GetToolConfig();
  // IsImageMount let only two types through, so whatever is not "squashfs" is a squashfuse mount
  // and is detached with fusermount -u instead of umount.
  velna::diskimage::ToolResult result =
      found->fsType == "squashfs"
          ? RunTool(config.umount, {"--", wanted}, config.timeoutMillis, false)
          : RunTool(velna::diskimage::FusermountProgram(config), {"-u", "--", wanted},
                    config.timeoutMillis, false);
  if (Succeeded(result)) return true;
  UtilLogTo(logger, 50, kComponent, "Error Failed to unmount");
  return false;
}

// Compares the strings as they stand, without StandardisePath: "/mnt/a/" does not match the mount
// point "/mnt/a". `dmgPath` is written only on success.
bool FileUtils::GetDmgPathFromMountPath(const std::string& mountPath, std::string& dmgPath) {
  if (mountPath.empty()) return false;
  UtilLog(30, kComponent, "DMGMount path is %s ", mountPath.c_str());
  for (const MountEntry& entry : ReadMountTable()) {
    if (!IsImageMount(entry)) continue;
    if (entry.mountPoint == mountPath || entry.source == mountPath) {
      std::string image = ImagePathOfMount(entry);
      // A loop device whose backing file cannot be read does not end the search; a later entry may
      // match too.
      if (image.empty()) continue;
      dmgPath = image;
      return true;
    }
  }
  return false;
}

bool FileUtils::GetSelfDmgPath(const std::string& sourcePath, std::string& dmgPath,
                               std::string& mountPath) {
  std::string app;
  if (!GetDirectoryPath(kApplicationBundle, app)) app.clear();
  UtilLog(30, kComponent, "getSelfDmgPath sourcePathValue: %s appPath: %s ", sourcePath.c_str(),
          app.c_str());
  // With sourcePath "/mnt/img" and the bundle "/opt/App" the candidate is "/mnt/img/App". If the
  // bundle folder is unknown, it is sourcePath itself, or empty when that is empty too, and then
  // no entry matches.
  std::string candidate = sourcePath.empty() ? app : sourcePath + "/" + LastComponent(app);
  candidate = StandardisePath(candidate);
  // The image that holds the application: the attached image whose mount
  // point is the longest prefix of its path.
  const MountEntry* best = nullptr;
  std::vector<MountEntry> table = ReadMountTable();
  for (const MountEntry& entry : table) {
    if (!IsImageMount(entry) || candidate.empty()) continue;
    const std::string& point = entry.mountPoint;
    // The added "/" keeps the mount point "/mnt/img" from claiming "/mnt/img2/App".
    bool holds = candidate == point || candidate.rfind(point + "/", 0) == 0;
    // Two matching mount points of equal length are the same path, so ">=" lets the later entry,
    // the one on top, win.
    if (holds && (best == nullptr || point.size() >= best->mountPoint.size())) best = &entry;
  }
  if (best != nullptr) {
    std::string image;
    if (GetDmgPathFromMountPath(best->mountPoint, image)) {
      mountPath = best->mountPoint;
      dmgPath = image;
      return true;
    }
  }
  // Only `dmgPath` is emptied; `mountPath` keeps what the caller had in it.
  dmgPath.clear();
  return false;
}

bool FileUtils::GetMountPathForTranslocatedApp(const std::string& appPath,
                                               std::string& /*originalPath*/) {
  // Linux never moves an application to a random location before it starts.
  UtilLog(30, kComponent, "Specified path %s is not translocated", appPath.c_str());
  return false;
}

}  // namespace VORERaruz
