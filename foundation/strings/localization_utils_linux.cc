// The user's languages on Linux: the gettext and POSIX locale variables.

#include <cstdlib>

#include "foundation/strings/localization_utils.h"
#include "foundation/strings/string_utils.h"

namespace VORERaruz::LocalizationUtils {
namespace {

// "de_AT.UTF-8@euro" -> "de_AT"; empty for "C", "POSIX" and their variants
// ("C.UTF-8"), which name no language.
std::string LocaleName(const std::string& value) {
  // Without an encoding or modifier the search gives npos, and substr then takes the whole value.
  std::string name = value.substr(0, value.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return std::string();
  return name;
}

}  // namespace

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A variable set to an empty string is returned as an empty string, not as nullopt.
  if (!value) return std::nullopt;
  return std::string(value);
}

OSLanguagePreferences ReadOSLanguagePreferences(const EnvironmentLookup& lookup) {
  OSLanguagePreferences preferences;
  auto add = [&preferences](const std::string& value) {
    std::string name = LocaleName(value);
    if (name.empty()) return;
    // Only the list gets hyphens. The current locale keeps its underscore, which GetOSLocale needs
    // when it compares with "ar_MA".
    StringUtils::Replace(name, "_", "-");
    preferences.preferredLanguages.push_back(name);
  };

  if (std::optional<std::string> language = lookup("LANGUAGE")) {
    std::vector<std::string> entries;
    StringUtils::SplitStrings(entries, *language, ":");
    for (const std::string& entry : entries) add(entry);
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::optional<std::string> value = lookup(variable);
    if (!value) continue;
    add(*value);
    // An empty locale means none found yet: LC_ALL=C leaves it empty, so a later LANG=pt_BR still
    // sets it. The list, in contrast, takes a name from every usable variable.
    if (preferences.currentLocale.empty()) preferences.currentLocale = LocaleName(*value);
  }
  return preferences;
}

}  // namespace VORERaruz::LocalizationUtils
