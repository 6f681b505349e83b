/*
 * Turns the language preferences of a user into one locale code from a fixed set. A map built once
 * from a short list of rows answers exact lookups, and tag conversion queries it with ever coarser
 * forms of a tag until one matches. Locale selection walks the preferred languages in order,
 * treats Arabic and Hebrew itself because the map has no rows for them, and hands other entries to
 * the conversion.
 */
#include "foundation/strings/localization_utils.h"

#include <strings.h>

#include <utility>

#include "foundation/strings/string_utils.h"

namespace VORERaruz::LocalizationUtils {
namespace {

std::map<std::string, std::string> BuildTable() {
  // Each code with every tag that leads to it. A code xx_YY is reached from
  // xx-yy, xx_YY and xx_yy; the main code of a language also from bare xx.
  static const std::pair<const char*, std::vector<const char*>> kRows[] = {
      {"cs_CZ", {"cs", "cs-cz", "cs_CZ", "cs_cz"}},
      {"da_DK", {"da", "da-dk", "da_DK", "da_dk"}},
      {"de_DE", {"de", "de-de", "de_DE", "de_de"}},
      {"el_GR", {"el", "el-gr", "el_GR", "el_gr"}},
      {"en_US", {"en", "en-us", "en_US", "en_us"}},
      {"en_GB", {"en-gb", "en_GB", "en_gb"}},
      {"es_ES", {"es", "es-es", "es_ES", "es_es"}},
      {"es_LA", {"es-la", "es_LA", "es_la"}},
      {"es_NA", {"es-na", "es_NA", "es_na"}},
      {"es_MX", {"es-mx", "es_MX", "es_mx"}},
      {"fi_FI", {"fi", "fi-fi", "fi_FI", "fi_fi"}},
      {"fr_FR", {"fr", "fr-fr", "fr_FR", "fr_fr"}},
      {"fr_CA", {"fr-ca", "fr_CA", "fr_ca"}},
      {"hu_HU", {"hu", "hu-hu", "hu_HU", "hu_hu"}},
      {"it_IT", {"it", "it-it", "it_IT", "it_it"}},
      {"ja_JP", {"ja", "ja-jp", "ja_JP", "ja_jp"}},
      {"ko_KR", {"ko", "ko-kr", "ko_KR", "ko_kr"}},
      {"nb_NO", {"nb", "nb-no", "nb_NO", "nb_no"}},
      {"nl_NL", {"nl", "nl-nl", "nl_NL", "nl_nl"}},
      {"pl_PL", {"pl", "pl-pl", "pl_PL", "pl_pl"}},
      {"pt_BR", {"pt", "pt-br", "pt_BR", "pt_br"}},
      {"ro_RO", {"ro", "ro-ro", "ro_RO", "ro_ro"}},
      {"ru_RU", {"ru", "ru-ru", "ru_RU", "ru_ru"}},
      {"sv_SE", {"sv", "sv-se", "sv_SE", "sv_se"}},
      {"tr_TR", {"tr", "tr-tr", "tr_TR", "tr_tr"}},
      {"uk_UA", {"uk", "uk-ua", "uk_UA", "uk_ua"}},
      {"zh_CN", {"zh", "zh-cn", "zh_CN", "zh_cn", "zh-Hans"}},
      {"zh_TW", {"zh-hk", "zh_HK", "zh_hk", "zh-Hant", "zh-tw", "zh_TW", "zh_tw"}},
  };
  std::map<std::string, std::string> table;
  for (const auto& [code, keys] : kRows) {
    // If two rows listed the same tag, the earlier row would win, so row order would matter for a
    // duplicate.
    for (const char* key : keys) table.emplace(key, code);  // never overwrites
  }
  return table;
}

bool Find(const std::string& key, std::string& code) {
  const auto& table = GetVelnaLanguageConversionTable();
  const auto found = table.find(key);
  if (found == table.end()) return false;
  code = found->second;
  return true;
}

// Compares whole strings, so "AR" equals "ar" but "ar-SA" does not.
bool EqualsIgnoringCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

const std::map<std::string, std::string>& GetVelnaLanguageConversionTable() {
  // A function-local static is initialised exactly once, even when several
  // threads make the first call together.
  static const std::map<std::string, std::string> table = BuildTable();
  return table;
}

bool Convert1766ToVelnaLanguage(const std::string& tag, std::string& code) {
  // Each step works on the key as the previous steps left it.
  std::string key = tag;
  if (Find(key, code)) return true;
  if (key.size() >= 8) {
    key.resize(7);
    if (Find(key, code)) return true;
  }
  // Works on the key already cut to 7: "en-GB-oxendict" is now "en-GB-o" and becomes "en-GB".
  if (key.size() >= 6) {
    key.resize(5);
    if (Find(key, code)) return true;
  }
  // Lower case has to come after the cuts. The script keys "zh-Hant" and "zh-Hans" contain a
  // capital, so lowering first would miss them and "zh-Hant-TW" would end at "zh", which is zh_CN.
  key = StringUtils::ToLower(key);
  if (Find(key, code)) return true;
  // A key of two letters has just been tried, and resizing a single letter to 2 would pad it with
  // a NUL.
  if (key.size() < 3) return false;
  key.resize(2);
  return Find(key, code);
}

bool GetOSLocale(const OSLanguagePreferences& preferences, std::string& locale) {
  for (const std::string& entry : preferences.preferredLanguages) {
    // Only the bare tag is caught here. "ar-SA" goes on to the conversion, finds no row even as
    // "ar", and is skipped.
    if (EqualsIgnoringCase(entry, "ar")) {
      const std::string& current = preferences.currentLocale;
      const bool maghreb = EqualsIgnoringCase(current, "ar_DZ") ||
                           EqualsIgnoringCase(current, "ar_TN") ||
                           EqualsIgnoringCase(current, "ar_MA");
      locale = maghreb ? "fr_MA" : "en_AE";
      break;
    }
    if (EqualsIgnoringCase(entry, "he")) {
      locale = "en_IL";
      break;
    }
    // A failed conversion does not write to the locale, so the caller's initial value survives a
    // list of unknown languages.
    if (Convert1766ToVelnaLanguage(entry, locale)) break;
  }
  if (locale.empty()) locale = "en_US";
  return true;
}

bool GetOSLocale(std::string& locale) {
  return GetOSLocale(ReadOSLanguagePreferences(), locale);
}

}  // namespace VORERaruz::LocalizationUtils
