// The start-up check's message for a system that is too old.
#include <gtest/gtest.h>

#include <string>

#include "app/application_context.h"
#include "foundation/system/os_utils.h"

namespace {

// It names the kernel the installer needs, and nothing of the system it runs
// on: that system's name beside the minimum's version would be a system that
// does not exist ("Debian GNU/Linux 9 (stretch) 4.19.0").
TEST(SystemRequirementsTest, TheMessageNamesOnlyWhatIsRequired) {
  const std::string message = ApplicationContext::systemTooOldMessage();
  EXPECT_EQ(
      "OS does not meet the minimum system requirements for this installer. Linux kernel "
      "4.19.0 is the minimum required for installation.",
      message);
  const std::string running = VORERaruz::OSUtils::ReadOSPrettyName();
  if (running != "Linux") {
    EXPECT_EQ(std::string::npos, message.find(running)) << running;
  }
}

}  // namespace
