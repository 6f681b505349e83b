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
// resource fork as "user.com.apple.ResourceFork" (when not empty). The
// values are views into the parsed data and live as long as it does.
using ExtendedAttributes = std::vector<std::pair<std::string, std::string_view>>;

// False when the data is not a well-formed AppleDouble file: bad magic,
// entries or attributes outside the data, an entry id or attribute name
// that appears twice, or entries (or attributes) that share bytes.
[[nodiscard]] bool ParseAppleDouble(std::string_view data, ExtendedAttributes* out);

}  // namespace velna::PackageDownloadManager::zip_internal
