#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace VORERaruz::LocalizationUtils {

// The fixed table from language tags (RFC 1766 / BCP 47 forms such as "en",
// "en-gb", "zh-Hant", and the locale forms "en_GB", "en_gb") to the
// installer's locale codes ("en_GB"). Keys compare byte by byte, case
// included. Built on the first call, safely from any number of threads, and
// never changed afterwards.
const std::map<std::string, std::string>& GetVelnaLanguageConversionTable();

// Finds the locale code of one language tag: the tag as it is, then cut to
// 7 characters ("zh-Hant-TW"), then to 5 ("en-GB-oxendict"), then in lower
// case, then its first two letters ("en-AU" -> "en"). True with `code` set
// when found; false with `code` untouched otherwise.
bool Convert1766ToVelnaLanguage(const std::string& tag, std::string& code);

// What the system says about the user's languages.
struct OSLanguagePreferences {
  // Preferred language tags, most preferred first ("de-AT", "en").
  std::vector<std::string> preferredLanguages;
  // The current locale in the form language_REGION ("ar_MA"); may be empty.
  std::string currentLocale;
};

// Looks an environment variable up; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> ProcessEnvironment(const std::string& name);

// Reads the preferences from the locale environment: the entries of the
// colon-separated LANGUAGE list, then LC_ALL, LC_MESSAGES and LANG, in that
// order. "C" and "POSIX" and empty values are skipped; the encoding and the
// modifier are dropped and "_" becomes "-" ("de_AT.UTF-8@euro" is "de-AT").
// The current locale is the first usable one of LC_ALL, LC_MESSAGES, LANG
// ("ar_MA").
OSLanguagePreferences ReadOSLanguagePreferences(
    const EnvironmentLookup& lookup = ProcessEnvironment);

// The locale code for the preferences: the first entry that decides wins.
// "ar" gives "fr_MA" when the current locale is ar_DZ, ar_TN or ar_MA and
// "en_AE" otherwise; "he" gives "en_IL"; any other entry its conversion,
// entries that do not convert are skipped. When nothing decides, `locale`
// keeps its value; an empty result becomes "en_US". Always true.
bool GetOSLocale(const OSLanguagePreferences& preferences, std::string& locale);

// GetOSLocale over the preferences of the process environment.
bool GetOSLocale(std::string& locale);

}  // namespace VORERaruz::LocalizationUtils
