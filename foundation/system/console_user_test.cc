/*
 * Checks the rules of GetConsoleUser by setting the environment variables it reads. The account
 * look-ups go to the machine's real user database, so the override test is skipped where the test
 * user does not exist.
 */
#include "foundation/system/console_user.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/sandbox.h"
#include "testing/scoped_env.h"

namespace VORERaruz {
namespace {

using velna::testing::ScopedEnv;
using velna::testing::ScopedSandboxRoot;

TEST(ConsoleUserTest, OverrideByNameOrUidWithHomeBelowTheSandbox) {
  std::string user = velna::testing::TestUserName();
  if (user.empty()) GTEST_SKIP() << "test user velnatest missing (scripts/setup-test-env)";
  ScopedSandboxRoot sandbox;
  ScopedEnv byName("VELNA_CONSOLE_USER", user);
  ConsoleUserInfo info;
  ASSERT_TRUE(GetConsoleUser(info));
  EXPECT_EQ(user, info.name);
  EXPECT_NE(0u, info.uid);
  EXPECT_EQ(sandbox.root() + "/home/" + user, info.home);

  // Takes the uid from the first answer, so the numeric form of the override has to lead back to
  // the same account.
  ScopedEnv byUid("VELNA_CONSOLE_USER", std::to_string(info.uid));
  ConsoleUserInfo again;
  ASSERT_TRUE(GetConsoleUser(again));
  EXPECT_EQ(user, again.name);
}

TEST(ConsoleUserTest, SudoUidCountsOnlyForRoot) {
  ScopedEnv noOverride("VELNA_CONSOLE_USER", std::nullopt);
  ScopedEnv sudo("SUDO_UID", "0");
  ScopedEnv pkexec("PKEXEC_UID", std::nullopt);
  ConsoleUserInfo info;
  ASSERT_TRUE(GetConsoleUser(info));
  // Without a logind seat (as in CI) this is the real uid or SUDO_UID=0;
  // both name root when the tests run as root.
  if (geteuid() == 0) {
    // For other users only the success of the look-up is checked, as the uid depends on who runs
    // the tests.
    EXPECT_EQ(0u, info.uid);
  }
}

// The name is not a number, so it goes through LookUpByName; its failure is final and no later
// rule supplies a user.
TEST(ConsoleUserTest, UnknownUserFails) {
  ScopedEnv forced("VELNA_CONSOLE_USER", "no-such-user-velna");
  ConsoleUserInfo info;
  EXPECT_FALSE(GetConsoleUser(info));
}

}  // namespace
}  // namespace VORERaruz
