/*
 * Checks the language table, the tag conversion, the choice of a locale and the reading of the
 * locale variables. Most tests run a table of cases through one function, and results are preset
 * to a marker where a failure must leave them alone. The environment cases use a map as the
 * lookup, so they do not depend on the machine; the last test goes through the real process
 * environment from end to end.
 */
#include "foundation/strings/localization_utils.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/scoped_env.h"

namespace VORERaruz::LocalizationUtils {
namespace {

TEST(LanguageTableTest, HoldsEveryCodeAndKey) {
  const auto& table = GetVelnaLanguageConversionTable();
  // 21 languages have four tags each, five regional codes have three, zh_CN has five and zh_TW
  // seven: 84 + 15 + 12 = 111. A tag listed twice would lower the count.
  EXPECT_EQ(111u, table.size());
  std::set<std::string> codes;
  for (const auto& [key, code] : table) codes.insert(code);
  EXPECT_EQ(28u, codes.size());
  EXPECT_EQ("zh_TW", table.at("zh-Hant"));
  EXPECT_EQ("zh_CN", table.at("zh-Hans"));
  EXPECT_EQ("en_US", table.at("en"));
  EXPECT_EQ("nb_NO", table.at("nb_no"));
  EXPECT_EQ(0u, table.count("no"));
  // The same address on a second call shows that the table is not rebuilt.
  EXPECT_EQ(&table, &GetVelnaLanguageConversionTable());
}

TEST(LanguageTableTest, ConcurrentReadersSeeOneTable) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so no reallocation moves the slots. Each thread writes only
  // its own slot, which needs no lock.
  std::vector<const void*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      std::string code;
      // "fr-CA" is not a key itself; it is found as "fr-ca" after the lower-case step.
      EXPECT_TRUE(Convert1766ToVelnaLanguage("fr-CA", code));
      seen[i] = &GetVelnaLanguageConversionTable();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const void* table : seen) EXPECT_EQ(seen[0], table);
}

TEST(LanguageTableTest, Converts) {
  const struct {
    const char* tag;
    const char* code;  // null: no conversion
  } cases[] = {
      {"en", "en_US"},         {"en-gb", "en_GB"},
      {"pt-BR", "pt_BR"},      {"PT", "pt_BR"},
      {"es-419", "es_ES"},     {"zh-Hans-CN", "zh_CN"},
      {"zh-Hant-TW", "zh_TW"}, {"zh_HK", "zh_TW"},
      {"zh-HK", "zh_TW"},      {"en-GB-oxendict", "en_GB"},
      {"en-AU", "en_US"},      {"de-AT", "de_DE"},
      {"fr_CA", "fr_CA"},      {"FR-ca", "fr_CA"},
      {"nb-NO", "nb_NO"},      {"nn", nullptr},
      {"x", nullptr},          {"ar-SA", nullptr},
      {"", nullptr},           {"no", nullptr},
      {"he", nullptr},
  };
  // "es-419" shows the full path: it is cut to "es-41", lower case changes nothing, and the first
  // two letters give es_ES. "nn" and "no" have no row and are not mapped to nb_NO.
  for (const auto& c : cases) {
    std::string code = "untouched";
    EXPECT_EQ(c.code != nullptr, Convert1766ToVelnaLanguage(c.tag, code)) << c.tag;
    EXPECT_EQ(c.code ? c.code : "untouched", code) << c.tag;
  }
}

TEST(OSLocaleTest, WalksThePreferredLanguages) {
  const struct {
    std::vector<std::string> languages;
    std::string current;
    std::string before;
    std::string expected;
  } cases[] = {
      {{"ar"}, "ar_MA", "", "fr_MA"},     {{"AR"}, "ar_dz", "", "fr_MA"},
      {{"ar"}, "ar_TN", "", "fr_MA"},     {{"ar"}, "ar_EG", "", "en_AE"},
      {{"ar"}, "", "", "en_AE"},          {{"he", "de"}, "", "", "en_IL"},
      {{"sw", "de-AT"}, "", "", "de_DE"}, {{"sw", "xx"}, "", "ja_JP", "ja_JP"},
      {{"sw", "xx"}, "", "", "en_US"},    {{}, "", "", "en_US"},
      {{}, "", "ko_KR", "ko_KR"},         {{"ar-SA", "it"}, "ar_SA", "", "it_IT"},
  };
  // The list {"he", "de"} must stop at its first entry, while {"ar-SA", "it"} must pass over the
  // regional Arabic tag and reach Italian.
  for (const auto& c : cases) {
    std::string locale = c.before;
    EXPECT_TRUE(GetOSLocale(OSLanguagePreferences{c.languages, c.current}, locale));
    // The list may be empty, and indexing it then would be out of bounds.
    EXPECT_EQ(c.expected, locale) << (c.languages.empty() ? "(none)" : c.languages[0]);
  }
}

TEST(OSLocaleTest, ReadsTheLocaleEnvironment) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    std::vector<std::string> languages;
    std::string current;
  } cases[] = {
      {{}, {}, ""},
      {{{"LANG", "de_AT.UTF-8"}}, {"de-AT"}, "de_AT"},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, {"sr-RS"}, "sr_RS"},
      {{{"LANG", "C.UTF-8"}, {"LC_ALL", "POSIX"}, {"LC_MESSAGES", "C"}}, {}, ""},
      {{{"LANGUAGE", "fr_CA:fr::en"},
        {"LC_ALL", ""},
        {"LC_MESSAGES", "ja_JP.eucJP"},
        {"LANG", "ar_MA.UTF-8"}},
       {"fr-CA", "fr", "en", "ja-JP", "ar-MA"},
       "ja_JP"},
      {{{"LC_ALL", "C"}, {"LANG", "pt_BR"}}, {"pt-BR"}, "pt_BR"},
  };
  for (const auto& c : cases) {
    const Env env = c.env;
    const OSLanguagePreferences preferences = ReadOSLanguagePreferences(
        [&env](const std::string& name) -> std::optional<std::string> {
          const auto found = env.find(name);
          // Keeps an unset variable apart from one set to "", as LC_ALL is in one case; both must
          // add no language.
          if (found == env.end()) return std::nullopt;
          return found->second;
        });
    EXPECT_EQ(c.languages, preferences.preferredLanguages);
    EXPECT_EQ(c.current, preferences.currentLocale);
  }
}

TEST(OSLocaleTest, ProcessEnvironmentDecides) {
  // LANGUAGE is read before LANG. "sw" has no row, "de_AT" becomes "de-AT" and falls back to "de",
  // so de_DE must win over the en_GB in LANG.
  velna::testing::ScopedEnv language("LANGUAGE", "sw:de_AT");
  velna::testing::ScopedEnv all("LC_ALL", std::nullopt);
  velna::testing::ScopedEnv messages("LC_MESSAGES", std::nullopt);
  velna::testing::ScopedEnv lang("LANG", "en_GB.UTF-8");
  std::string locale;
  EXPECT_TRUE(GetOSLocale(locale));
  EXPECT_EQ("de_DE", locale);
}

}  // namespace
}  // namespace VORERaruz::LocalizationUtils
