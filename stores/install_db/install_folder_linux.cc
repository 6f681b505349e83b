/*
 * Decodes stored install-folder data into absolute paths and recognises paths in a Trash folder.
 * Bookmark data is filtered and then takes the same route as alias data, and `path` is written
 * only on success.
 */
#include <cstring>

#include "foundation/strings/string_utils.h"
#include "stores/install_db/internal/install_folder.h"

namespace velna::stores {
namespace {

bool IsAbsolutePath(const std::string& path) {
  // A NUL byte would cut the path short in C calls.
  return !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos;
}

}  // namespace

bool ResolveAliasData(const std::string& data, std::string& path) {
  if (data.empty()) return false;
  std::string decoded;
  if (!StringUtils::DecodeBase64Data(data.data(), static_cast<int>(data.size()), decoded) ||
      !IsAbsolutePath(decoded)) {
    return false;
  }
  path = decoded;
  return true;
}

bool ResolveBookmarkData(const std::string& data, std::string& path) {
  std::string filtered;
  for (char c : data) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') {
      filtered += c;
    }
  }
  return ResolveAliasData(filtered, path);
}

bool IsInTrash(const std::string& path) {
  // The added slash lets a path that is itself the Trash folder match: "/home/u/.Trash" becomes
  // "/home/u/.Trash/".
  std::string text = path + "/";
  return text.find("/.Trash/") != std::string::npos ||
         text.find("/.Trashes/") != std::string::npos ||
         text.find("/.Trash-") != std::string::npos ||
         text.find("/.local/share/Trash/") != std::string::npos;
}

}  // namespace velna::stores
