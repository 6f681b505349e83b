#pragma once

#include <string>

// How stored install-folder data turns into a path on this platform: alias
// and bookmark data are Base64 of the absolute UTF-8 path.
namespace velna::stores {

// Standard Base64 (white space allowed, nothing else); the decoded text must
// be an absolute path without NUL bytes.
[[nodiscard]] bool ResolveAliasData(const std::string& data, std::string& path);

// As above, but characters outside the Base64 alphabet are ignored.
[[nodiscard]] bool ResolveBookmarkData(const std::string& data, std::string& path);

// True for a path inside a Trash folder: "/.Trash/", "/.Trashes/", a
// "/.Trash-<uid>/" folder of a volume, or a user's ".local/share/Trash/".
bool IsInTrash(const std::string& path);

}  // namespace velna::stores
