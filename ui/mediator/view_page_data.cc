/*
 * Prepares and checks the data exchanged with the window's page: resource paths, dictionary texts,
 * content URLs, log text with secrets masked, and the files and web addresses it names. Most of it
 * is free functions that keep no state beyond constant tables built on first use. PageJournal is
 * the stateful part: record sorts each page message by how long it stays relevant, and replay
 * returns the kept ones in an order that rebuilds the page's current state.
 */
#include "ui/mediator/view_page_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "foundation/files/file_utils.h"
#include "foundation/logging/log_masking.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_parser.h"
#include "startup/config/json_helpers.h"

namespace velna::ui {
namespace {

// An array rather than a pointer, so that sizeof(kMask) - 1 gives its length, 4, in
// MaskSignInTokens.
constexpr char kMask[] = "****";

// Takes an unsigned char because std::isalnum is undefined for negative values.
bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Names whose values are masked: the log's credential names and the tokens
// of a sign-in.
const std::vector<std::string>& SecretNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all = zizi::MaskedElementNames();
    // Names here must be lower case, since MaskQueryParameters compares them with lowercased text.
    for (const char* name : {"devicetoken", "device_token", "accesstoken", "access_token",
                             "refreshtoken", "refresh_token", "id_token"}) {
      all.emplace_back(name);
    }
    return all;
  }();
  return names;
}

// Besides the next parameter or fragment, quotes, angle brackets, backslashes and white space end
// a value, so masking a URL inside XML or JSON leaves the text around it intact.
bool EndsQueryValue(char c) {
  return c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' ||
         std::isspace(static_cast<unsigned char>(c));
}

// Masks the value of every query parameter "?name=", "&name=" or ";name="
// (as in "&amp;name=") of the names.
void MaskQueryParameters(std::string& text) {
  // Positions found in lower are used in text as well, so this relies on ToLower keeping the
  // length.
  const std::string lower = StringUtils::ToLower(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool masked = false;
    if (text[i] == '?' || text[i] == '&' || text[i] == ';') {
      for (const std::string& name : SecretNames()) {
        // The comparison includes the equals sign, so a longer parameter name that merely begins
        // with a listed one does not match.
        if (lower.compare(i + 1, name.size() + 1, name + "=") != 0) continue;
        const size_t start = i + 1 + name.size() + 1;
        size_t end = start;
        while (end < text.size() && !EndsQueryValue(text[end])) ++end;
        out.append(text, i, start - i);
        // An empty value gets no mask. For example, "?id_token=abc&x=1" becomes
        // "?id_token=****&x=1", while "?id_token=&x=1" stays as it is.
        if (end > start) out += kMask;
        // Stops on the ending character without consuming it, so an ampersand there can introduce
        // the next masked parameter.
        i = end;
        masked = true;
        break;
      }
    }
    if (!masked) out += text[i++];
  }
  text.swap(out);
}

bool IsTokenCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

// Masks every run that starts with "eyJ" (the start of a JSON web token).
void MaskSignInTokens(std::string& text) {
  size_t at = 0;
  while ((at = text.find("eyJ", at)) != std::string::npos) {
    // In the middle of a longer run, as in "keyJson", the letters do not start a token and are
    // skipped.
    if (at > 0 && IsTokenCharacter(text[at - 1])) {
      at += 3;
      continue;
    }
    size_t end = at;
    while (end < text.size() && IsTokenCharacter(text[end])) ++end;
    text.replace(at, end - at, kMask);
    // Continues behind the mask just written.
    at += sizeof(kMask) - 1;
  }
}

bool RealPath(const std::string& path, std::string& out) {
  // With a null buffer realpath allocates the result with malloc, hence free as the deleter. It
  // fails for a path that does not exist, and out is then left alone.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return false;
  out = resolved.get();
  return true;
}

}  // namespace

// Each row gives the key in the page's map, the subfolder, and the file for normal and for high
// density. Rows that repeat one file name use it for both.
const std::vector<PageResourceRow>& PageResourceRows() {
  static const std::vector<PageResourceRow> rows = {
      {"mainhtml", "", "main.html", "main.html"},
      {"contenthtml", "", "content.html", "content.html"},
      {"dropdownsvg", "images", "dropdown.svg", "dropdown.svg"},
      {"folderopen", "images", "folder-open.svg", "folder-open.svg"},
      {"velnalogo", "images", "velnalogo.svg", "velnalogo.svg"},
      {"alert", "images", "alert.svg", "alert.svg"},
      {"appIcon", "images", "appIcon.png", "appIcon2x.png"},
      {"productIcon", "images", "productIcon.png", "productIcon2x.png"},
      {"qvIcon", "images", "qvIcon.png", "qvIcon2x.png"},
      {"cancelButton", "images", "cancelButton.png", "cancelButton2x.png"},
      {"errorIcon", "images", "errorIcon.png", "errorIcon2x.png"},
      {"checkEmpty", "images", "checkEmpty.png", "checkEmpty2x.png"},
      {"checkFull", "images", "checkFull.png", "checkFull2x.png"},
      {"dropdown", "images", "dropdown.png", "dropdown2x.png"},
      {"spinner", "images", "spinner.gif", "spinner2x.gif"},
      {"transparent", "images", "transparent.gif", "transparent.gif"},
  };
  return rows;
}

void AddPageResources(const std::string& resourcesDirectory, bool highDpi, Json::Value& map) {
  // Anything but an object is replaced; an existing object keeps its other keys.
  if (!map.isObject()) map = Json::Value(Json::objectValue);
  for (const PageResourceRow& row : PageResourceRows()) {
    std::string path = resourcesDirectory;
    // Rows with an empty folder lie directly in the resources directory.
    if (*row.folder != '\0') (void)VORERaruz::FileUtils::AppendPath(path, row.folder);
    (void)VORERaruz::FileUtils::AppendPath(path, highDpi ? row.file2x : row.file);
    map[row.key] = path;
  }
}

// Accepts two or three letters followed by up to three alphanumeric parts: "en_US" and
// "zh-Hans-CN" pass, "e" and "en_" do not. Slashes and dots are refused, so an accepted name is a
// single path component.
bool IsValidLocaleName(const std::string& locale) {
  if (locale.size() > 32) return false;
  size_t i = 0;
  while (i < locale.size() && std::isalpha(static_cast<unsigned char>(locale[i]))) ++i;
  if (i < 2 || i > 3) return false;
  int parts = 0;
  while (i < locale.size()) {
    if (locale[i] != '_' && locale[i] != '-') return false;
    const size_t start = ++i;
    while (i < locale.size() && std::isalnum(static_cast<unsigned char>(locale[i]))) ++i;
    // An empty part, as after a trailing or doubled separator, is refused, and so is a fourth
    // part.
    if (i == start || ++parts > 3) return false;
  }
  return true;
}

bool LoadDictionaryFile(const std::string& path, Json::Value& out) {
  std::string text;
  // Parsed into a local first, so out changes only when the file holds a JSON object.
  Json::Value parsed;
  if (!VORERaruz::FileUtils::LoadContentOfFileAtPath(path, text) || !ParseJson(text, parsed) ||
      !parsed.isObject()) {
    return false;
  }
  out = std::move(parsed);
  return true;
}

std::string LocalizedString(const Json::Value& dictionary, const std::string& key) {
  // The type is checked before each lookup because jsoncpp does not allow indexing a string or
  // number by name. A missing key reads as null and ends in an empty result.
  if (!dictionary.isObject()) return "";
  const Json::Value& entry = dictionary[key];
  if (!entry.isObject()) return "";
  const Json::Value& message = entry["message"];
  return message.isString() ? message.asString() : "";
}

std::string FormatWindowTitle(const std::string& text, const std::string& name) {
  // Without a text the bare name is the title. Otherwise "Install {0}" with "Velna Draw" gives
  // "Install Velna Draw".
  if (text.empty()) return name;
  std::string title = text;
  StringUtils::Replace(title, "{0}", name);
  return title;
}

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Works on bytes, so a UTF-8 character becomes several escapes: é is C3 A9 and gives "%C3%A9".
    // The unsigned type keeps the table index from going negative.
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// The base must not have a query yet, since the first separator is a question mark. Only values
// are encoded, so keys must already be valid in a URL. For example, "content.html" with a = "1 2"
// and b = "x" gives "content.html?a=1%202&b=x".
std::string BuildContentURL(const std::string& base,
                            const std::vector<std::pair<std::string, std::string>>& query) {
  std::string url = base;
  char separator = '?';
  for (const auto& [key, value] : query) {
    url += separator;
    url += key + "=" + PercentEncode(value);
    separator = '&';
  }
  return url;
}

std::string ShownFolder(const std::string& path) {
  return VORERaruz::XMLParser::xmlSafeText(path);
}

std::string MaskSecretsForLog(const std::string& text) {
  std::string masked;
  // Fills masked from the text; the two later passes edit it in place. The token pass finds
  // sign-in tokens by their shape, so it also covers those under names that are not listed.
  zizi::MaskCredentials(text, SecretNames(), masked);
  MaskQueryParameters(masked);
  MaskSignInTokens(masked);
  return masked;
}

bool ResolveFileInsideFolder(const std::string& path, const std::string& folder,
                             std::string& resolved) {
  std::string realFolder;
  std::string realFile;
  // Both paths are resolved first, so links and ".." are followed before the comparison. Either
  // one missing on disk means false.
  if (path.empty() || folder.empty() || !RealPath(folder, realFolder) ||
      !RealPath(path, realFile)) {
    return false;
  }
  struct stat info {};
  if (stat(realFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // The closing slash keeps "/data/app2/x" from counting as inside "/data/app". The root already
  // ends in one.
  if (realFolder != "/") realFolder += '/';
  if (realFile.compare(0, realFolder.size(), realFolder) != 0) return false;
  // The caller gets the link-free path that the checks were made on; on failure resolved is
  // untouched.
  resolved = realFile;
  return true;
}

bool IsWebAddress(const std::string& url) {
  const std::string lower = StringUtils::ToLower(url);
  const bool web = lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0;
  // Refuses spaces and control characters anywhere in the address; bytes above 0x7F pass.
  const bool clean = std::none_of(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
  // If the separator is absent, find returns npos and the sum wraps to 2, but web is then false
  // and decides the result. Otherwise this is the first character of the host, and a bare scheme
  // or a third slash is refused.
  const size_t hostStart = lower.find("://") + 3;
  return web && clean && hostStart < url.size() && url[hostStart] != '/';
}

std::string WebOrigin(const std::string& url) {
  if (!IsWebAddress(url)) return "";
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return "";
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  int port = g_uri_get_port(parsed);
  std::string origin;
  if (scheme != nullptr && host != nullptr && *host != '\0') {
    const std::string lowerScheme = StringUtils::ToLower(scheme);
    // GLib reports -1 when no port is given. Filling in the default makes an https address without
    // a port and the same one with 443 yield equal origins. IsWebAddress has left only https and
    // http.
    if (port < 0) port = lowerScheme == "https" ? 443 : 80;
    origin = lowerScheme + "://" + StringUtils::ToLower(host) + ":" + std::to_string(port);
  }
  // The scheme and host pointers belong to parsed, so the origin has to be built before this.
  g_uri_unref(parsed);
  return origin;
}

// Uninstalling has one text whatever the other arguments say. fromMedia matters only once work has
// begun and never for a package download; an update then shares the installation's texts. Modes
// not listed here are treated as an installation.
const char* QuitQuestionTextKey(int mode, bool workBegun, bool fromMedia) {
  constexpr int kUninstall = 1;
  constexpr int kUpdate = 2;
  constexpr int kPackageDownload = 6;
  if (mode == kUninstall) return "QuitConfirmationTextUninstall";
  if (mode == kPackageDownload) {
    return workBegun ? "QuitConfirmationTextDownload" : "QuitConfirmationTextBeforeDownload";
  }
  if (!workBegun) {
    return mode == kUpdate ? "QuitConfirmationTextBeforeUpdate"
                           : "QuitConfirmationTextBeforeInstall";
  }
  return fromMedia ? "QuitConfirmationTextMedia" : "QuitConfirmationText";
}

bool HoldsProductPackage(const std::string& folder) {
  if (folder.empty()) return false;
  // A folder that is missing or cannot be read counts as holding no package. The deleter is not
  // run for a null pointer.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return false;
  while (const struct dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    // The match is case-sensitive, and a file named just ".zip" does not count.
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".zip") != 0) continue;
    struct stat info {};
    // Looked up relative to the open directory and without following links, so a link to a package
    // does not count, nor does a folder with such a name.
    if (fstatat(dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      return true;
    }
  }
  return false;
}

// Replaces the data in place, so a repeated message keeps its first position: progress 10 and then
// 20 leaves one entry with 20.
void PageJournal::keepLatest(std::vector<Message>& list, const std::string& name,
                             const std::string& data) {
  for (Message& message : list) {
    if (message.first == name) {
      message.second = data;
      return;
    }
  }
  list.emplace_back(name, data);
}

void PageJournal::record(const std::string& name, const std::string& data) {
  static const std::set<std::string> kNotKept = {"initialize", "showQuitConfirmation",
                                                 "showWarningAlert"};
  static const std::set<std::string> kLasting = {"updateCodexVersion"};
  static const std::set<std::string> kScreenUpdates = {
      "updateProgress", "pathSelectedInFileBrowser", "showErrorAlertForPath"};
  // Has an effect only for names that are also in kScreenUpdates, because only updates_ is
  // filtered with it.
  static const std::set<std::string> kKeptAcrossScreens = {"pathSelectedInFileBrowser"};
  // These are dropped entirely, so a replay does not raise an old question or alert again.
  if (kNotKept.contains(name)) return;
  if (kLasting.contains(name)) {
    keepLatest(lasting_, name, data);
  } else if (kScreenUpdates.contains(name)) {
    keepLatest(updates_, name, data);
  } else {
    // Any name not listed above counts as a new screen and replaces the previous one. After a
    // screen, updateProgress, pathSelectedInFileBrowser and then another screen, only the second
    // screen and the selected path remain.
    screen_ = {Message(name, data)};
    std::erase_if(updates_, [](const Message& message) {
      return !kKeptAcrossScreens.contains(message.first);
    });
  }
}

std::vector<PageJournal::Message> PageJournal::replay() const {
  // The screen goes before its updates, which would otherwise reach the page ahead of the screen
  // they belong to. The journal itself is not emptied, so it can be replayed again.
  std::vector<Message> messages = lasting_;
  messages.insert(messages.end(), screen_.begin(), screen_.end());
  messages.insert(messages.end(), updates_.begin(), updates_.end());
  return messages;
}

}  // namespace velna::ui
