// The start-up check of an uninstall or update: its mandatory arguments and
// the installed product, in this process against a real install database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/application_context.h"
#include "app/installer_sandbox_testutil.h"
#include "foundation/cmdline/command_line_parser.h"
#include "testing/sandbox.h"

namespace {

// VRDR 1.0 (64-bit) installed; base version 1 names 1.0 as its latest
// installed version, base version 2 names 2.0, which is not installed.
void MakeInstallDatabase(const velna::testing::ScopedSandboxRoot& sandbox) {
  velna::app::testing::MakeInstallDatabase(
      sandbox.root(),
      "INSERT INTO product_installation_info VALUES ('VRDR', '1.0', '64Bit', 1);"
      "INSERT INTO product_installation_meta_info VALUES ('VRDR', '1.0', '64Bit', 'Name', "
      "'Reader');"
      "INSERT INTO product_installation_meta_info VALUES ('VRDR', '1', '64Bit', "
      "'LatestInstalledVersion', '1.0');"
      "INSERT INTO product_installation_meta_info VALUES ('VRDR', '2', '64Bit', "
      "'LatestInstalledVersion', '2.0');");
}

TEST(InstalledProductCheckTest, MandatoryArgumentsAndTheVersionFromTheBaseVersion) {
  const std::string kStartOver = ". Please quit the installer and start over.\n";
  struct Case {
    std::vector<std::pair<std::string, std::string>> arguments;
    bool passes;
    std::string alert;  // on standard output (silent)
  } cases[] = {
      {{{"codexVersion", "1.0"}, {"productPlatform", "osx10-64"}},
       false,
       "Mandatory argument sapCode is empty/not-specified" + kStartOver},
      {{{"sapCode", "VRDR"}, {"productPlatform", "osx10-64"}},
       false,
       "Mandatory argument codexVersion/baseVersion is empty/not-specified" + kStartOver},
      {{{"sapCode", "VRDR"}, {"codexVersion", "1.0"}},
       false,
       "Mandatory argument platform is empty/not-specified" + kStartOver},
      // No codex version: the base version's latest installed one is tested.
      {{{"sapCode", "VRDR"}, {"baseVersion", "1"}, {"productPlatform", "osx10-64"}}, true, ""},
      {{{"sapCode", "VRDR"}, {"baseVersion", "2"}, {"productPlatform", "osx10-64"}},
       false,
       "Specified product is not installed on this machine" + kStartOver},
      {{{"sapCode", "VRDR"}, {"codexVersion", "1.0"}, {"productPlatform", "osx10-64"}},
       true,
       ""},
  };
  for (const Case& c : cases) {
    velna::testing::ScopedSandboxRoot sandbox;
    MakeInstallDatabase(sandbox);
    ApplicationContext* context = ApplicationContext::getInstance();
    std::vector<std::string> argv = {"Install", "--uninstall=1", "--silent=1"};
    for (const auto& [key, value] : c.arguments) argv.push_back("--" + key + "=" + value);
    std::string trace;
    for (const std::string& argument : argv) trace += argument + " ";
    SCOPED_TRACE(trace);
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    ASSERT_TRUE(context->commandLine().parseCommandLineArguments(
        static_cast<int>(pointers.size()), pointers.data()));
    ASSERT_TRUE(context->setApplicationMode());
    ::testing::internal::CaptureStdout();
    bool passed = context->checkInstalledProduct();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.passes, passed);
    EXPECT_EQ(c.alert, out);
    std::string productName;
    if (c.passes) {
      // Names come back from the database; the looked-up codex version is
      // not written back.
      EXPECT_TRUE(context->commandLine().getValueForArgument("productName", productName));
      EXPECT_EQ("Reader", productName);
      std::string codexVersion;
      EXPECT_EQ(c.arguments[1].first == "codexVersion",
                context->commandLine().getValueForArgument("codexVersion", codexVersion));
    }
    ApplicationContext::destroyInstance();
  }
}

}  // namespace
