#pragma once

#include <cstdint>

#include "foundation/files/file_path.h"

// The mounted volume that holds a path. The path need not exist yet: the
// constructor walks up to the nearest existing ancestor. The mount point comes
// from /proc/self/mountinfo (the longest mount point that contains the
// ancestor after symbolic links are resolved).
class VolumeInfo {
 public:
  // Throws std::runtime_error ("Unable to locate volume for path. ...") when
  // the path is empty or relative, or when a component that exists cannot be
  // examined.
  explicit VolumeInfo(const FilePath& path);
  ~VolumeInfo() = default;

  const FilePath& mountPoint() const { return mountPoint_; }

  // Bytes available to an unprivileged user on the volume (statvfs: fragment
  // size x available blocks). False, `bytes` untouched, when the volume
  // cannot be queried.
  bool getFreeSpace(uint64_t& bytes) const;

 private:
  FilePath mountPoint_;
};
