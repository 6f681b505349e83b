/*
 * Checks the credential wrapper against the real store code inside a sandbox, with fake machine
 * sources. The tests cover a round trip through two wrapper objects, partly stored credentials,
 * rejected arguments and a store that cannot be opened. Output strings are preset to marker texts,
 * so a failed call that touched them would show.
 */
#include "workflows/stores_access/lbs_opm_wrapper.h"

#include <gtest/gtest.h>

#include "foundation/files/file_utils.h"
#include "stores/common/fake_machine_sources_testutil.h"
#include "stores/opm/internal/key_cache.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using velna::stores::testing::FakeMachineSources;
using velna::stores::testing::ScopedMachineSources;

class LBSOPMWRAPPERTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so sources_ exists before scoped_ takes its address.
  // The key reset runs after all of them are built, and the one in the destructor before they are
  // torn down, so both happen with the test's environment in place.
  LBSOPMWRAPPERTest() : noXdg_("XDG_DATA_HOME", std::nullopt), scoped_(&sources_) {
    velna::stores::ResetOpmKeys();
  }
  ~LBSOPMWRAPPERTest() override { velna::stores::ResetOpmKeys(); }

  velna::testing::ScopedSandboxRoot sandbox_;
  velna::testing::ScopedEnv noXdg_;
  FakeMachineSources sources_;
  ScopedMachineSources scoped_;
};

TEST_F(LBSOPMWRAPPERTest, CredentialsRoundTrip) {
  {
    // The inner scope destroys this wrapper before `reader` is made, so the values read later must
    // come from the store and not from the object.
    LBSOPMWRAPPER wrapper;
    ASSERT_TRUE(wrapper.OPMCreateLibRef());
    std::string user = "before", password = "before";
    EXPECT_FALSE(wrapper.getProxyCredentials(user, password));  // nothing saved
    EXPECT_EQ("before", user);
    EXPECT_EQ("before", password);
    ASSERT_TRUE(wrapper.setProxyCredentials("DOMAIN\\jdoe", "p'ä ss"));
    EXPECT_TRUE(wrapper.OPMFreeLibRef());
    EXPECT_TRUE(wrapper.OPMFreeLibRef());  // nothing left to free
    // initialized_ is still true after the free; it is the null ref_ that makes this fail.
    EXPECT_FALSE(wrapper.getProxyCredentials(user, password));
  }
  LBSOPMWRAPPER reader;
  ASSERT_TRUE(reader.OPMCreateLibRef());
  std::string user, password;
  ASSERT_TRUE(reader.getProxyCredentials(user, password));
  EXPECT_EQ("DOMAIN\\jdoe", user);
  EXPECT_EQ("p'ä ss", password);

  // An empty password is stored as such.
  ASSERT_TRUE(reader.setProxyCredentials("jdoe", ""));
  // `password` still holds the earlier text here, so the empty result proves that it was
  // overwritten.
  ASSERT_TRUE(reader.getProxyCredentials(user, password));
  EXPECT_EQ("", password);
}

TEST_F(LBSOPMWRAPPERTest, UserNameWithoutPasswordAndBadArguments) {
  LBSOPMWRAPPER wrapper;
  ASSERT_TRUE(wrapper.OPMCreateLibRef());
  ASSERT_TRUE(wrapper.OPMSetValueForKey("ZIZI", "ProxyCredentials", "ProxyUsername", "only"));
  std::string user, password = "untouched";
  EXPECT_FALSE(wrapper.getProxyCredentials(user, password));
  // The user name was read before the password lookup failed, so it is changed although the call
  // returned false.
  EXPECT_EQ("only", user);
  EXPECT_EQ("untouched", password);

  EXPECT_FALSE(wrapper.OPMSetValueForKey("", "ProxyCredentials", "k", "v"));
  EXPECT_FALSE(wrapper.OPMSetValueForKey("ZIZI", "", "k", "v"));
  EXPECT_FALSE(wrapper.OPMGetValueForKey("ZIZI", "ProxyCredentials", "", user));
}

TEST_F(LBSOPMWRAPPERTest, StoreThatCannotBeOpened) {
  std::string folder;
  ASSERT_TRUE(
      VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kUserZiziFolder, folder));
  // A file where the store's folder belongs.
  velna::testing::MakeDirs(folder.substr(0, folder.rfind('/')));
  // With a plain file at this path the store cannot create or enter its folder, which makes
  // opening it fail.
  FILE* blocker = fopen(folder.c_str(), "w");
  ASSERT_NE(nullptr, blocker);
  fclose(blocker);

  LBSOPMWRAPPER wrapper;
  EXPECT_FALSE(wrapper.OPMCreateLibRef());
  std::string user = "u", password = "p";
  EXPECT_FALSE(wrapper.getProxyCredentials(user, password));
  EXPECT_FALSE(wrapper.setProxyCredentials("a", "b"));
  EXPECT_EQ("u", user);
  // No reference was ever obtained, so there is nothing to free and that counts as success.
  EXPECT_TRUE(wrapper.OPMFreeLibRef());
}

}  // namespace
