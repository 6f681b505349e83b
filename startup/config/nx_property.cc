/*
 * Keeps the installer's named values and expands "[name]" tokens from them. Writes go through
 * setValue, which folds the key when the bag ignores case, except for those made directly on the
 * map from getValueMap. The free functions at the end fill a bag with folders: a name already
 * stored is kept, a built-in one is resolved through the table, and the rest get the error marker,
 * which later stops token expansion.
 */
#include "startup/config/nx_property.h"

#include <array>
#include <string_view>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/strings/string_utils.h"

namespace {

using VORERaruz::FileUtils;

// A built-in folder token: the folder number of the well-known folder table
// and the sub-folders appended to it, or a folder of its own (`own`, which
// then decides alone).
struct BuiltInFolder {
  std::string_view name;
  FileUtils::PathType type;
  // Slots that a table row leaves out are null, and the resolver skips them.
  std::array<const char*, 2> subFolders;
  bool (*own)(std::string& out) = nullptr;
};

// The folder number of a token with a folder of its own.
constexpr FileUtils::PathType kOwnFolder = -1;

// Names are matched in exact case, whatever the mode of the bag being filled.
constexpr BuiltInFolder kBuiltInFolders[] = {
    {"VelnaCommon", 20, {}},
    {"VelnaProgramFiles", 0, {}},
    {"Common", 2, {}},
    {"ProgramFiles", 0, {}},
    {"SharedApplicationData", 2, {}},
    {"SharedDocuments", 13, {}},
    {"Utilities", 15, {}},
    // Fonts go where the desktop's font configuration finds them.
    {"FontsFolder", kOwnFolder, {}, &FileUtils::GetMachineFontsFolder},
    {"Library", 40, {}},
    {"LibraryPreferences", 40, {"Preferences"}},
    {"ScriptingAdditions", 40, {"ScriptingAdditions"}},
    {"InternetPlugins", 40, {"Internet Plug-Ins"}},
    {"ColorSyncProfiles", 40, {"ColorSync", "Profiles"}},
    {"UserInternetPlugins", 41, {"Internet Plug-Ins"}},
    {"UserPreferences", 41, {"Preferences"}},
    {"UserCommon", 12, {}},
    {"UserDocuments", 10, {}},
    {"UserHome", 9, {}},
    {"UserDesktop", 42, {}},
    {"_ZIZIHome", 20, {}},
};

// Some of these names, such as "StartMenu", have no row in the table above. Unless the bag already
// holds them, they are stored as the error marker.
constexpr const char* kDefaultFolderNames[] = {"Common",
                                               "ProgramFiles",
                                               "SharedApplicationData",
                                               "SharedDocuments",
                                               "Utilities",
                                               "StartMenu",
                                               "StartMenuSubFolder",
                                               "FontsFolder",
                                               "System32Folder",
                                               "UserRoamingAppData",
                                               "UserHome",
                                               "UserDocuments",
                                               "UserLocalAppData",
                                               "UserFavorites",
                                               "UserPictures",
                                               "UserTemplates",
                                               "UserDesktop",
                                               "SharedDesktop",
                                               "Library",
                                               "LibraryPreferences",
                                               "ScriptingAdditions",
                                               "UserPreferences",
                                               "UserCommon"};

const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

}  // namespace

bool NXProperty::getValue(const std::string& key, std::string& out) const {
  // The key is tried as passed even when case is ignored, since an entry added through getValueMap
  // may not be lower-case.
  auto found = values_.find(key);
  if (found == values_.end() && caseInsensitive_) {
    found = values_.find(StringUtils::ToLower(key));
  }
  if (found == values_.end()) return false;
  out = found->second;
  return true;
}

const std::string& NXProperty::getValue(const std::string& key) const {
  auto found = values_.find(key);
  if (found == values_.end() && caseInsensitive_) {
    found = values_.find(StringUtils::ToLower(key));
  }
  return found == values_.end() ? EmptyString() : found->second;
}

std::string NXProperty::getExpandedValue(const std::string& key) const {
  return getExpandedString(getValue(key));
}

void NXProperty::setValue(const std::string& key, const std::string& value) {
  values_[caseInsensitive_ ? StringUtils::ToLower(key) : key] = value;
}

// Entries pass through this bag's setValue, so its own case mode decides the stored keys, not the
// mode of `other`.
void NXProperty::merge(const NXProperty& other) { setValues(other.values_); }

void NXProperty::setValues(const ValueMap& values) {
  for (const auto& [key, value] : values) setValue(key, value);
}

NXProperty::ValueMap NXProperty::getValues() const { return values_; }

// Changes made through this reference skip the key folding of setValue.
NXProperty::ValueMap& NXProperty::getValueMap() { return values_; }

bool NXProperty::expandTokens(std::string& text) const {
  bool result = true;
  size_t start = 0;
  // The bound is what ends a value that contains its own token. With Loop = "a[Loop]", the text
  // "[Loop]" gains one "a" per step and ends as 32 of them followed by "[Loop]"; the result is
  // still true.
  for (int steps = 0; steps < kMaxExpansionSteps; ++steps) {
    size_t open = text.find('[', start);
    if (open == std::string::npos) break;
    // A name runs from the "[" to the next "]", even across another "[". With A = "x", the text
    // "[[A]" first looks up "[A" and misses, then resumes one character on, replaces "[A]" and
    // ends as "[x" with a false result.
    size_t close = text.find(']', open + 1);
    if (close == std::string::npos) break;
    std::string value;
    if (!getValue(text.substr(open + 1, close - open - 1), value)) {
      result = false;
      start = open + 1;
    } else if (value == kErrorValue) {
      // Replacements made before this point remain in the text.
      return false;
    } else {
      text.replace(open, close - open + 1, value);
      // Going back to the start also meets earlier missing tokens again, and each such meeting
      // uses up a step.
      start = 0;
    }
  }
  return result;
}

std::string NXProperty::getExpandedString(const std::string& text) const {
  std::string copy = text;
  (void)expandTokens(copy);
  return copy;
}

std::string NXProperty::getInstallLanguage() const {
  // A missing key leaves this default in place because getValue does not touch its output then. A
  // stored empty value does replace it.
  std::string value = "en_US";
  getValue("InstallLang", value);
  std::vector<std::string> pieces;
  if (StringUtils::SplitStrings(pieces, value, ",") == 0) return value;
  return pieces.front();
}

void NXProperty::setCaseInsensitive(bool on) {
  if (caseInsensitive_ == on) return;
  // The mode must change before the entries are stored again, as setValue reads it to fold the
  // keys. Swapping them out first empties the map, so no old spelling survives. With "Key" and
  // "key", the capital sorts first and the value of "key" overwrites it.
  caseInsensitive_ = on;
  if (on && !values_.empty()) {
    ValueMap copy;
    copy.swap(values_);
    setValues(copy);
  }
}

bool NXProperty::resolveBuiltInToken(const std::string& name, std::string& out) {
  for (const BuiltInFolder& folder : kBuiltInFolders) {
    if (folder.name != name) continue;
    // The path is built in a local, so a failure at a sub-folder leaves `out` unchanged.
    std::string path;
    if (folder.own != nullptr) {
      if (!folder.own(path)) return false;
      out = path;
      return true;
    }
    if (!FileUtils::GetDirectoryPath(folder.type, path)) return false;
    for (const char* subFolder : folder.subFolders) {
      if (subFolder && !FileUtils::AppendPath(path, subFolder)) return false;
    }
    out = path;
    return true;
  }
  return false;
}

bool resolveInstallerProperty(NXProperty& bag, const std::string& name) {
  std::string existing;
  // Any stored value counts, including an empty one or the error marker. A second call after a
  // failed one therefore returns true.
  if (bag.getValue(name, existing)) return true;
  std::string folder;
  if (NXProperty::resolveBuiltInToken(name, folder)) {
    bag.setValue(name, folder);
    return true;
  }
  bag.setValue(name, NXProperty::kErrorValue);
  return false;
}

bool setDefaultFolderProperties(NXProperty& bag) {
  // The single results are dropped; a failed name can be told by its stored marker.
  for (const char* name : kDefaultFolderNames) resolveInstallerProperty(bag, name);
  return true;
}

bool setDefaultInstallerProperties(NXProperty& bag, bool /*flag*/) {
  // A missing key reads as an empty string, so one test covers both cases.
  if (bag.getValue("installLanguage").empty()) bag.setValue("installLanguage", "en_US");
  setDefaultFolderProperties(bag);
  for (const char* name : {"VelnaCommon", "VelnaProgramFiles", "_ZIZIHome"}) {
    resolveInstallerProperty(bag, name);
  }
  return true;
}
