#pragma once

#include <string>

namespace velna::PackageDownloadManager {

// Copies the content of the folder `source` into the folder `destination`.
// A missing destination is created; an existing one is merged into: entries
// of the source replace entries of the same name (each through a temporary
// name and a rename), everything else in the destination stays, and the
// destination itself is never deleted. Symbolic links are copied as links
// and never followed in the destination; set-id, sticky and world-write
// bits are dropped. False when the source is not a folder, when the
// destination exists and `keepExisting` is set, or when 4 tries (100 ms
// apart) failed. Blocks for the copy.
[[nodiscard]] bool UtilCopySourceFolderToDestinationFolder(const std::string& source,
                                                           const std::string& destination,
                                                           bool keepExisting);

}  // namespace velna::PackageDownloadManager
