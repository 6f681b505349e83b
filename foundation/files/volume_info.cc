/*
 * Finds the volume of a path by asking statfs about the path, then about its parents, until one
 * answers, and looks up that ancestor's mount point. The constructor throws when this fails, so a
 * finished object has a mount point for getFreeSpace, which queries it anew on each call.
 */
#include "foundation/files/volume_info.h"

#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <stdexcept>

#include "foundation/files/file_utils.h"

namespace {

std::string NoVolumeMessage(const std::string& path) {
  return "Unable to locate volume for path. Please verify that path " + path +
         " is a valid path. Please ensure that if any intermediate directories exist, they are "
         "valid directories and not files/symlinks";
}

}  // namespace

VolumeInfo::VolumeInfo(const FilePath& path) {
  const std::string& given = path.string();
  if (given.empty() || given[0] != '/') throw std::runtime_error(NoVolumeMessage(given));
  FilePath current = path;
  while (true) {
    struct statfs info {};
    if (statfs(current.string().c_str(), &info) == 0) break;
    int error = errno;
    // These errors mean that the path is missing, too long or runs through a plain file, so a
    // parent may still answer: file.txt/x gives ENOTDIR, then file.txt itself succeeds. Others,
    // such as EACCES, end the search.
    bool walkUp = error == ENOENT || error == ENAMETOOLONG || error == ENOTDIR;
    // The parent of "/" is "/" again, so the loop must stop there.
    if (!walkUp || current.string() == "/") throw std::runtime_error(NoVolumeMessage(given));
    current = current.parent();
  }
  std::string mountPoint;
  if (!VORERaruz::FileUtils::GetVolumeMountPoint(current.string(), mountPoint)) {
    throw std::runtime_error(NoVolumeMessage(given));
  }
  mountPoint_ = FilePath(mountPoint);
}

bool VolumeInfo::getFreeSpace(uint64_t& bytes) const {
  struct statvfs info {};
  if (statvfs(mountPoint_.string().c_str(), &info) != 0) return false;
  // Both factors are widened first, so the product is computed in 64 bits.
  bytes = static_cast<uint64_t>(info.f_frsize) * static_cast<uint64_t>(info.f_bavail);
  return true;
}
