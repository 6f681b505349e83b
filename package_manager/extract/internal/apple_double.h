#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velna::PackageDownloadManager::zip_internal {

// The metadata an AppleDouble companion ("._name" under "__MACOSX/") carries
// for its file, as Linux extended-attribute names and values: every
// extended attribute of the "ATTR" block as "user.<name>", the Finder
// information as "user.com.apple.FinderInfo" (when not all zero) and the
// resource fork as "user.com.apple.ResourceFork" (when not empty).
using ExtendedAttributes = std::vector<std::pair<std::string, std::string>>;

// False when the data is not a well-formed AppleDouble file (bad magic,
// entries or attributes outside the data).
[[nodiscard]] bool ParseAppleDouble(std::string_view data, ExtendedAttributes* out);

}  // namespace velna::PackageDownloadManager::zip_internal
