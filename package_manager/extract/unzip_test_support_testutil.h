#pragma once

#include <map>
#include <string>
#include <vector>

namespace velna::PackageDownloadManager::testing {

// Permission bits (07777) of `path` without following a link; -1 when absent.
int ModeOf(const std::string& path);
bool ExistsNoFollow(const std::string& path);
std::string LinkText(const std::string& path);

// Every item below `root`: relative path -> "d <mode>", "f <mode> <content>"
// or "l <target>".
std::map<std::string, std::string> Snapshot(const std::string& root);

}  // namespace velna::PackageDownloadManager::testing
