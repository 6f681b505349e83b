#pragma once

#include <cstddef>

namespace velna::PackageDownloadManager {

// Largest validation data file read (it comes from the network): 16 MiB
// holds about 200 000 segment digests.
inline constexpr size_t kMaxValidationDataSize = 16u * 1024u * 1024u;

}  // namespace velna::PackageDownloadManager
