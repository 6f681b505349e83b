/*
 * Checks how the fake application treats its client and its two windows. One test quits twice from
 * inside the loop body, before and after the client allows it; the other rewrites the menu and
 * swaps the windows back and forth. Neither needs a display, since run() calls whileRunning on the
 * test's own thread and then returns.
 */
#include <gtest/gtest.h>

#include "ui/testsupport/fake_ui_application_testutil.h"

namespace {

class Client : public UIApplicationClient {
 public:
  void onApplicationDidFinishLaunching() override { ++launched; }
  bool canQuitNow() override { return quitAllowed; }
  void handleQuitRequest() override { ++quitRequests; }
  void onZulType3WindowClosed() override {}
  int launched = 0;
  int quitRequests = 0;
  bool quitAllowed = false;
};

// The fake keeps the contract the window mediator relies on.
TEST(FakeUIApplicationTest, QuitRequestsAskTheClientFirst) {
  velna::testing::FakeUIApplication application;
  Client client;
  application.initViewMediator(&client);
  application.whileRunning = [&] {
    application.terminate();
    // The first terminate() met quitAllowed false and went to handleQuitRequest(); this lets the
    // second one through, which gives one request and one termination.
    client.quitAllowed = true;
    application.terminate();
  };
  ASSERT_TRUE(application.run());
  EXPECT_EQ(client.launched, 1);
  EXPECT_EQ(client.quitRequests, 1);
  EXPECT_EQ(application.terminations(), 1);
}

TEST(FakeUIApplicationTest, MenuAndWindows) {
  velna::testing::FakeUIApplication application;
  application.localizeMenu([](const std::string& key) {
    // An empty text keeps the title: "About" is looked up as "MenuAbout", gets none and stays.
    return key == "MenuQuit" ? std::string("Beenden") : std::string();
  });
  EXPECT_EQ(application.menu,
            (std::vector<std::string>{"Velna Installer", "About", "-", "Beenden"}));
  application.showZulType3Window();
  EXPECT_TRUE(application.zulType3Window()->isVisible());
  EXPECT_FALSE(application.window()->isVisible());
  application.hideZulType3Window();
  EXPECT_FALSE(application.zulType3Window()->isVisible());
  EXPECT_TRUE(application.window()->isVisible());
  EXPECT_NE(application.mainView(), application.zulType3MainView());
  EXPECT_EQ(application.window()->contentView(), application.mainView());
}

}  // namespace
