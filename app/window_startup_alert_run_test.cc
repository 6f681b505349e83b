// Whole runs with a display whose start-up stops them: the user sees the
// error alert before any window of the installer, and the run ends once it
// is answered; a silent run prints the same text.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/installer_sandbox_testutil.h"
#include "app/testsupport/screen_windows_testutil.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/xvfb_display.h"

namespace {

using velna::app::testing::InstallerSandbox;

constexpr const char* kExitCodeOne = "Exit Code: 1          \n";
constexpr const char* kDamaged =
    "The installation cannot continue as the installer file may be damaged. Download the "
    "installer file again.";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Case {
  const char* what;
  const char* lang;
  // Makes the media of the run; returns its arguments.
  std::vector<std::string> (*prepare)(InstallerSandbox& media, const std::string& folder);
  // The check's own log line.
  const char* logLine;
};

// The product's media with the pages' dictionaries in the bundle, signed.
void SignedMedia(InstallerSandbox& media) {
  media.AddProductMedia();
  std::filesystem::copy(std::string(VELNA_WEB_PAGES) + "/Dictionary",
                        media.bundle() + "/Contents/Resources/Dictionary",
                        std::filesystem::copy_options::recursive);
  media.Sign();
}

// The program changed after signing: one byte appended, to a program of the
// media's own (the sandbox links the build's program where it can).
std::vector<std::string> ChangedProgram(InstallerSandbox& media, const std::string&) {
  const std::string own = media.executable() + ".own";
  std::filesystem::copy_file(media.executable(), own);
  std::filesystem::rename(own, media.executable());
  SignedMedia(media);
  std::ofstream(media.executable(), std::ios::binary | std::ios::app) << '\n';
  return {};
}

// A customised package whose description names a download host outside the
// allowed ones.
std::vector<std::string> ForeignPackageHost(InstallerSandbox& media,
                                            const std::string& folder) {
  SignedMedia(media);
  const std::string json = folder + "/package.json";
  std::ofstream(json) << R"({"PackageName": "Design Team", "packageId": 4711,)"
                      << R"( "orgName": "Example Org", "orgId": "ORG-1",)"
                      << R"( "expiryTimestamp": 1893456000000,)"
                      << R"( "downloadUrl": "https://downloads.elsewhere.test/p/4711.zip",)"
                      << R"( "headUrl": "https://voxr-packages.objects-accelerate.velna.test/p/4711.zip",)"
                      << R"( "downloadFileSize": 123456789,)"
                      << R"( "downloadFileName": "Design Team.zip"})";
  return {"--embeddedData=" + json};
}

class WindowStartupAlertRunTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    velna::testing::XvfbDisplay& display = velna::testing::SharedXvfbDisplay();
    if (!display.started()) GTEST_SKIP() << "no X server: " << display.error();
    // Our own connection to the display finds the installer's windows.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK cannot open the display";
    output_ = std::string(VELNA_WINDOW_RUN_OUTPUT) + "/startup-alert";
    std::filesystem::create_directories(output_);
  }

  // Starts the run of the case with its window and waits until it shows its
  // alert (`alert`: the alert's window).
  void StartUntilTheAlert(InstallerSandbox& media,
                          std::unique_ptr<velna::testing::ChildProcess>& installer,
                          unsigned long& alert) {
    const Case& c = GetParam();
    const std::vector<std::string> args = c.prepare(media, folder_.path());
    velna::testing::ChildOptions options;
    options.env = {{"LANG", c.lang},
                   {"LSAN_OPTIONS", velna::testing::ToolkitLeakOptions(folder_.path())}};
    installer =
        std::make_unique<velna::testing::ChildProcess>(media.executable(), args, options);
    alert = velna::app::testing::WaitForWindowOf(installer->pid(), 240'000);
    ASSERT_NE(alert, 0u) << media.LogText();
    ASSERT_TRUE(media.WaitForLogCount("Showing the error alert: " + std::string(kDamaged), 1))
        << media.LogText();
  }

  velna::testing::TempDir folder_;
  std::string output_;
};

// With its window the run shows the alert and nothing else, waits for it,
// and ends with 1 once it is answered, printing only its exit code line.
TEST_P(WindowStartupAlertRunTest, TheAlertShowsAndTheRunEndsOnceItIsAnswered) {
  const Case& c = GetParam();
  InstallerSandbox media;
  std::unique_ptr<velna::testing::ChildProcess> run;
  unsigned long alert = 0;
  ASSERT_NO_FATAL_FAILURE(StartUntilTheAlert(media, run, alert));
  velna::testing::ChildProcess& installer = *run;
  // It is the one window of the run, with no title, and the run waits for it.
  EXPECT_EQ(velna::app::testing::ShownWindowsOf(installer.pid()).size(), 1u);
  EXPECT_EQ(velna::app::testing::WindowTitle(alert), "");
  EXPECT_TRUE(Contains(media.LogText(), c.logLine)) << media.LogText();
  for (int tries = 0; tries < 4800 && !velna::app::testing::WindowIsDrawn(alert); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(velna::app::testing::SaveWindowPicture(
      alert, output_ + "/" + std::string(c.what) + "-" + std::string(c.lang).substr(0, 5) +
                 ".png"));
  EXPECT_FALSE(Contains(media.LogText(), "The error alert was closed"));
  ASSERT_TRUE(velna::app::testing::PressKeyIn(alert, "Return"));
  velna::testing::ChildResult result = installer.Wait(120'000);
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err << media.LogText();
  EXPECT_EQ(result.out, kExitCodeOne);
  // Standard error is the run's own again only after the run (the
  // sanitizer's report of a test build may follow).
  EXPECT_FALSE(Contains(result.err, "ERROR")) << result.err;
  EXPECT_TRUE(Contains(media.LogText(), "The error alert was closed")) << media.LogText();
  EXPECT_FALSE(media.ReachedTheWorkflow());
}

// SIGTERM while the alert waits answers it: the alert closes and the run
// ends with 1 and its exit code line, as after the button (not by the
// signal).
TEST_P(WindowStartupAlertRunTest, ASignalAnswersTheAlertAndTheRunEndsWithOne) {
  InstallerSandbox media;
  std::unique_ptr<velna::testing::ChildProcess> installer;
  unsigned long alert = 0;
  ASSERT_NO_FATAL_FAILURE(StartUntilTheAlert(media, installer, alert));
  installer->Kill(SIGTERM);
  velna::testing::ChildResult result = installer->Wait(120'000);
  const std::string log = media.LogText();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err << log;
  EXPECT_EQ(result.out, kExitCodeOne);
  EXPECT_TRUE(Contains(log, "Signal 15: the error alert closes, the run ends")) << log;
  EXPECT_TRUE(Contains(log, "The error alert was closed")) << log;
  EXPECT_FALSE(media.ReachedTheWorkflow());
}

// Silent, the same run prints the text and its exit code, and shows nothing.
TEST_P(WindowStartupAlertRunTest, ASilentRunPrintsTheText) {
  const Case& c = GetParam();
  InstallerSandbox media;
  std::vector<std::string> args = c.prepare(media, folder_.path());
  args.push_back("--silent=1");
  velna::testing::ChildResult result = media.Run(args, {{"LANG", c.lang}});
  EXPECT_EQ(result.exitCode, 1) << result.err << media.LogText();
  EXPECT_EQ(result.out, std::string(kDamaged) + "\n" + kExitCodeOne);
  EXPECT_FALSE(Contains(media.LogText(), "Showing the error alert")) << media.LogText();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, WindowStartupAlertRunTest,
    ::testing::Values(
        Case{"changed-program", "en_US.UTF-8", &ChangedProgram, "Binaries code signing failed."},
        Case{"changed-program", "fr_FR.UTF-8", &ChangedProgram, "Binaries code signing failed."},
        Case{"foreign-package-host", "en_US.UTF-8", &ForeignPackageHost,
             "Sanity check failed as download url is not whitelisted"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name = std::string(info.param.what) + "_" + info.param.lang;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
