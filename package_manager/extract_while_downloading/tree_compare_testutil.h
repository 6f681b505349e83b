#pragma once

#include <string>

namespace velna::PackageDownloadManager::testing_support {

// Compares two folder trees without following links: the same names, the
// same kinds, permission bits, extended attributes, file contents and link
// targets. Returns "" when they are equal, else a description of the first
// difference.
std::string CompareTrees(const std::string& expected, const std::string& actual);

}  // namespace velna::PackageDownloadManager::testing_support
