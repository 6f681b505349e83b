#pragma once

#include <string>

namespace velna::PackageDownloadManager {

// URL helpers of the package states. Packages are fetched over https only.

// Whether `url` starts with "https://" (scheme case-insensitive) and has a
// host part.
[[nodiscard]] bool IsHttpsURL(const std::string& url);

// The text up to, not including, the last "/" of the URL's path (query and
// fragment ignored); the whole URL when it has no "/" after the scheme.
std::string FolderOfURL(const std::string& url);

// An absolute URL (it has "://") as it is; a relative path joined to
// `folder` with exactly one "/". The result must then pass IsHttpsURL.
std::string ResolveAgainstFolder(const std::string& folder, const std::string& path);

// The file name a URL names: the text after the last "/" of its path, the
// query and fragment dropped. False for "", "." and ".." and for names with
// a NUL.
[[nodiscard]] bool FileNameFromURL(const std::string& url, std::string& name);

// A name usable as one path component: not "", ".", "..", no "/" or NUL.
[[nodiscard]] bool IsPlainFileName(const std::string& name);

}  // namespace velna::PackageDownloadManager
