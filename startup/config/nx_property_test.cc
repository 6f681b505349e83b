/*
 * Checks the property bag and the folder defaults built on it. The first tests need nothing but a
 * bag: token expansion, key folding and the language choice. The folder tests set up a sandbox
 * root before resolving anything, and compare most built-in names with what the folder table
 * returns for the same number, so they do not depend on the machine's real paths.
 */
#include "startup/config/nx_property.h"

#include <gtest/gtest.h>

#include <optional>

#include "foundation/files/file_utils.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"

namespace {

using velna::testing::ScopedEnv;
using velna::testing::ScopedSandboxRoot;

TEST(NXPropertyTest, TokenExpansionTable) {
  NXProperty bag;
  bag.setValue("A", "x");
  bag.setValue("B", "y");
  bag.setValue("C", NXProperty::kErrorValue);
  bag.setValue("Loop", "a[Loop]");
  // An empty key is an ordinary entry, which is why "[]" expands in the table below.
  bag.setValue("", "empty-key");
  bag.setValue("Nested", "<[A]>");
  struct Case {
    const char* text;
    std::string expanded;
    bool result;
  } cases[] = {
      {"[A]/[B]", "x/y", true},
      {"[Missing]/[A]", "[Missing]/x", false},
      {"[A][C][B]", "x[C][B]", false},
      {"path[", "path[", true},
      {"path]", "path]", true},
      {"[]", "empty-key", true},
      {"][A]", "]x", true},
      {"[Nested]", "<x>", true},
      {"[a]", "[a]", false},  // case-sensitive bag
      {"[Loop]", std::string(32, 'a') + "[Loop]", true},
      {"", "", true},
  };
  // Both entry points must give the same text; getExpandedString merely loses the flag, so the
  // flag is checked on expandTokens.
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(c.result, bag.expandTokens(text)) << c.text;
    EXPECT_EQ(c.expanded, text) << c.text;
    EXPECT_EQ(c.expanded, bag.getExpandedString(c.text)) << c.text;
  }
  // A missing token before a replaced one is met again after every restart
  // and uses up the steps.
  bag.setValue("Ref", "[A]");
  // Each "[Ref]" takes four steps: "[Missing]" is met, "[Ref]" becomes "[A]", "[Missing]" is met
  // again, and "[A]" becomes "x". The 32 steps thus finish 8 of the 40 references.
  std::string text = "[Missing]";
  for (int i = 0; i < 40; ++i) text += "[Ref]";
  EXPECT_FALSE(bag.expandTokens(text));
  EXPECT_NE(std::string::npos, text.find("[Ref]"));
  EXPECT_EQ("x/y", [&] {
    bag.setValue("Path", "[A]/[B]");
    return bag.getExpandedValue("Path");
  }());
  EXPECT_EQ("", bag.getExpandedValue("Absent"));
}

TEST(NXPropertyTest, LookupAndCaseFolding) {
  NXProperty bag;
  std::string out = "untouched";
  EXPECT_FALSE(bag.getValue("k", out));
  EXPECT_EQ("untouched", out);
  EXPECT_EQ("", bag.getValue("k"));
  // Comparing addresses, not texts, shows that two missing keys return the same object.
  EXPECT_EQ(&bag.getValue("k"), &bag.getValue("other"));  // one shared empty string

  bag.setValue("Key", "1");
  bag.setValue("key", "2");
  bag.setValue("Other", "o");
  EXPECT_EQ(3u, bag.getValues().size());
  // Three entries become two: "Key" sorts before "key", so the value "2" is stored last and stays.
  bag.setCaseInsensitive(true);
  EXPECT_EQ((NXProperty::ValueMap{{"key", "2"}, {"other", "o"}}), bag.getValues());

  bag.setValue("UserHome", "v");
  // The map is read directly here because getValue would also find the key under other spellings
  // and hide how it is stored.
  EXPECT_EQ(1u, bag.getValueMap().count("userhome"));
  for (const char* key : {"UserHome", "USERHOME", "userhome"}) {
    ASSERT_TRUE(bag.getValue(key, out)) << key;
    EXPECT_EQ("v", out);
    EXPECT_EQ("v", bag.getValue(key));
  }
  EXPECT_EQ("v", bag.getExpandedString("[USERHOME]"));

  bag.setCaseInsensitive(false);  // keys stay lower-case
  // The stored key is "userhome", and without the lower-case retry the mixed spelling no longer
  // reaches it.
  EXPECT_FALSE(bag.getValue("UserHome", out));
  bag.setValue("Mixed", "m");
  EXPECT_EQ(1u, bag.getValueMap().count("Mixed"));

  NXProperty other;
  other.setCaseInsensitive(true);
  // The source bag is case-sensitive again and holds "Mixed", but the target folds it on the way
  // in. The four entries are "key", "other", "userhome" and "mixed".
  other.merge(bag);
  EXPECT_EQ("m", other.getValue("MIXED"));
  EXPECT_EQ(4u, other.getValues().size());
}

TEST(NXPropertyTest, InstallLanguage) {
  NXProperty bag;
  EXPECT_EQ("en_US", bag.getInstallLanguage());
  bag.setValue("InstallLang", "fr_FR,de_DE");
  EXPECT_EQ("fr_FR", bag.getInstallLanguage());
  bag.setValue("InstallLang", "");
  EXPECT_EQ("", bag.getInstallLanguage());
  // The empty piece before the comma counts as the first language; "ja_JP" is not moved up.
  bag.setValue("InstallLang", ",ja_JP");
  EXPECT_EQ("", bag.getInstallLanguage());
  NXProperty other;
  other.setValue("installLanguage", "de_DE");  // a different key
  EXPECT_EQ("en_US", other.getInstallLanguage());
}

TEST(NXPropertyTest, BuiltInTokensComeFromTheFolderTable) {
  // The sandbox must be in place before the first folder lookup, since the paths below are
  // expected to start with its root.
  ScopedSandboxRoot sandbox;
  struct Case {
    const char* name;
    int type;
    const char* suffix;
  } cases[] = {
      {"VelnaCommon", 20, ""},
      {"VelnaProgramFiles", 0, ""},
      {"Common", 2, ""},
      {"SharedDocuments", 13, ""},
      {"Utilities", 15, ""},
      {"ColorSyncProfiles", 40, "/ColorSync/Profiles"},
      {"InternetPlugins", 40, "/Internet Plug-Ins"},
      {"_ZIZIHome", 20, ""},
  };
  for (const Case& c : cases) {
    std::string expected;
    ASSERT_TRUE(VORERaruz::FileUtils::GetDirectoryPath(c.type, expected)) << c.name;
    std::string out;
    ASSERT_TRUE(NXProperty::resolveBuiltInToken(c.name, out)) << c.name;
    EXPECT_EQ(expected + c.suffix, out) << c.name;
    // rfind with position 0 can match at the very start alone, so this is a "starts with" test.
    EXPECT_EQ(0u, out.rfind(sandbox.root(), 0)) << out;
  }
  // Fonts go where fontconfig reads the machine's own fonts, not into the
  // installer's library folder.
  std::string fonts;
  ASSERT_TRUE(NXProperty::resolveBuiltInToken("FontsFolder", fonts));
  EXPECT_EQ(sandbox.root() + "/usr/local/share/fonts", fonts);
  // One variable goes through three failures, wrong case, a name without a table row and an empty
  // name, and must keep its text.
  std::string out = "unchanged";
  EXPECT_FALSE(NXProperty::resolveBuiltInToken("userhome", out));
  EXPECT_FALSE(NXProperty::resolveBuiltInToken("StartMenu", out));
  EXPECT_FALSE(NXProperty::resolveBuiltInToken("", out));
  EXPECT_EQ("unchanged", out);
}

TEST(NXPropertyTest, DefaultInstallerProperties) {
  ScopedSandboxRoot sandbox;
  std::string user = velna::testing::TestUserName();
  // The optional keeps the variable set until the test ends, and leaves it alone when there is no
  // test user name.
  std::optional<ScopedEnv> console;
  if (!user.empty()) console.emplace("VELNA_CONSOLE_USER", user);

  NXProperty bag;
  ASSERT_TRUE(setDefaultInstallerProperties(bag, true));
  NXProperty::ValueMap values = bag.getValues();
  // Failed folders are counted too, because they are stored with the error marker instead of being
  // left out.
  EXPECT_EQ(27u, values.size());  // language, 23 folders, three more folders
  EXPECT_EQ("en_US", values["installLanguage"]);
  int errors = 0;
  // The comparison yields 0 or 1, so the sum is the number of markers.
  for (const auto& [key, value] : values) errors += value == NXProperty::kErrorValue;
  for (const char* missing : {"StartMenu", "StartMenuSubFolder", "System32Folder",
                              "UserRoamingAppData", "UserLocalAppData", "UserFavorites",
                              "UserPictures", "UserTemplates", "SharedDesktop"}) {
    EXPECT_EQ(NXProperty::kErrorValue, values[missing]) << missing;
  }
  if (!user.empty()) {
    // Nine is the length of the list above, so with a console user no other name may fail. Without
    // one the total is not checked.
    EXPECT_EQ(9, errors);  // every console-user folder resolves
    std::string home;
    ASSERT_TRUE(VORERaruz::FileUtils::GetDirectoryPath(9, home));
    EXPECT_EQ(home, values["UserHome"]);
  }
  // The first token is replaced, then the marker stored for "StartMenu" stops expansion, so that
  // token stays and the result is false.
  std::string text = "[VelnaProgramFiles]/App/[StartMenu]";
  EXPECT_FALSE(bag.expandTokens(text));
  EXPECT_EQ(values["VelnaProgramFiles"] + "/App/[StartMenu]", text);

  // Values stored beforehand stay; the lookups ignore case in such a bag.
  NXProperty preset;
  // Case folding is switched on before the values are stored, so the default names find them
  // whatever their spelling.
  preset.setCaseInsensitive(true);
  preset.setValue("installLanguage", "ja_JP");
  preset.setValue("StartMenu", "/menu");
  preset.setValue("UserHome", "/home/someone");
  preset.setValue("_ZIZIHome", "/zizi");
  ASSERT_TRUE(setDefaultInstallerProperties(preset));
  EXPECT_EQ("ja_JP", preset.getValue("installLanguage"));
  EXPECT_EQ("/menu", preset.getValue("StartMenu"));
  EXPECT_EQ("/home/someone", preset.getValue("userhome"));
  EXPECT_EQ("/zizi", preset.getValue("_ZIZIHome"));
  // The four preset names belong to the same 27, so the total does not grow.
  EXPECT_EQ(27u, preset.getValues().size());

  NXProperty emptyLanguage;
  emptyLanguage.setValue("installLanguage", "");
  // The first call fails but stores the marker; the second finds that marker and reports success.
  EXPECT_FALSE(resolveInstallerProperty(emptyLanguage, "System32Folder"));
  EXPECT_TRUE(resolveInstallerProperty(emptyLanguage, "System32Folder"));  // now present
  ASSERT_TRUE(setDefaultInstallerProperties(emptyLanguage));
  EXPECT_EQ("en_US", emptyLanguage.getValue("installLanguage"));
}

}  // namespace
