/*
 * Reads and rewrites a JSON object whose "clients" member maps a client id to four strings.
 * LoadUser parses the file and copies one entry out; SaveUser parses it again under the same lock,
 * changes one entry and writes the whole object back, so the other clients' entries carry over.
 * The path is worked out from the environment on each call. A file that cannot be opened or parsed
 * counts as an empty store.
 */
#include "standins/identity_library/user_store.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "standins/identity_common/identity_tokens.h"

namespace velna::standins {
namespace {

std::mutex g_storeMutex;  // one writer at a time inside the process

// The strings of `entry` point into `buffer`, so the folder has to be copied into the returned
// string before this function ends.
std::string HomeFolder() {
  if (const char* home = getenv("HOME"); home && *home == '/') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found) {
    return found->pw_dir;
  }
  return "/tmp";
}

// Creates every missing folder of `path` (0700 for new ones); the folder
// itself must be a real folder, not a link.
bool MakeFolders(const std::string& path) {
  // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b".
  size_t position = 1;
  while (position <= path.size()) {
    size_t end = path.find('/', position);
    if (end == std::string::npos) end = path.size();
    const std::string prefix = path.substr(0, end);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    position = end + 1;
  }
  // mkdir also reports EEXIST for a plain file or a link, so the last component is checked here.
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string Folder(const std::string& file) { return file.substr(0, file.rfind('/')); }

Json::Value ReadAll(const std::string& path) {
  Json::Value root(Json::objectValue);
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return root;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 1024 * 1024) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  try {
    // Only an object replaces the empty root, because callers index the result by name and JsonCpp
    // throws when an array or a string is indexed so.
    if (reader->parse(text.data(), text.data() + text.size(), &parsed, nullptr) &&
        parsed.isObject()) {
      root = parsed;
    }
  } catch (const Json::Exception&) {
    // Nesting past the reader's stack limit: an unreadable store.
  }
  return root;
}

}  // namespace

std::string UserStorePath() {
  if (const char* path = getenv("VELNA_ZUL_STORE"); path && *path == '/') return path;
  std::string root;
  if (const char* sandbox = getenv("VELNA_SANDBOX_ROOT"); sandbox && *sandbox == '/') {
    // HOME starts with a slash, so "/box/" and "/home/a" join as "/box/home/a".
    root = sandbox;
    while (!root.empty() && root.back() == '/') root.pop_back();
  }
  return root + HomeFolder() + "/.local/share/VelnaIdentity/users.json";
}

bool LoadUser(const std::string& clientId, StoredUser& user) {
  std::lock_guard<std::mutex> lock(g_storeMutex);
  const Json::Value root = ReadAll(UserStorePath());
  const Json::Value& entry = root["clients"][clientId];
  // An entry with an empty userId still fills `user` before the result turns false, so callers
  // must go by the result.
  if (!entry.isObject() || !entry["userId"].isString()) return false;
  user.userId = entry["userId"].asString();
  user.email = entry["email"].asString();
  user.name = entry["name"].asString();
  user.deviceId = entry["deviceId"].asString();
  return !user.userId.empty();
}

bool SaveUser(const std::string& clientId, const StoredUser& user) {
  std::lock_guard<std::mutex> lock(g_storeMutex);
  const std::string path = UserStorePath();
  if (!MakeFolders(Folder(path))) return false;
  Json::Value root = ReadAll(path);
  // Indexing a non-const value creates missing members, so a first save needs no setup.
  Json::Value& entry = root["clients"][clientId];
  entry["userId"] = user.userId;
  entry["email"] = user.email;
  entry["name"] = user.name;
  entry["deviceId"] = user.deviceId;
  Json::StreamWriterBuilder builder;
  const std::string text = Json::writeString(builder, root);

  // The temporary sits beside the store because rename replaces a file atomically only within one
  // filesystem. URL-safe Base64 has no slash, so the name stays in that folder.
  const std::string temporary = path + "." + Base64UrlEncode(RandomBytes(9));
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure, which leaves the old store in place.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace velna::standins
