// A whole product install of the real executable with its window, under
// Xvfb, on the machine of the whole silent runs (InstallerFlowTest): the
// stand-in web services answer on its loopback HTTPS server, the pages of
// web/ lie in the bundle, and the tester library lets the test read the
// page's screen, fill the identity service's sign-in form, press the buttons
// a user would press and keep a picture of every screen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/testsupport/installer_flow_testutil.h"
#include "services/identity/zul_user_profile.h"
#include "standins/identity_library/user_store.h"
#include "standins/web_services/web_services.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/xvfb_display.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace {

using velna::testing::ReadFile;

// A user of the stand-in identity service (its fixtures' users.json).
constexpr const char* kEmail = "ada.marlow@velna.test";
constexpr const char* kPassword = "velna-demo";
// Every wait of the run: generous, the machine may be busy.
constexpr int kWaitMillis = 240'000;

// Text that the installer never prints: reading its output up to it keeps
// the pipes drained while the test waits.
constexpr const char* kNeverPrinted = "\x01\x02never printed\x02\x01";

// True once the process `pid` has ended (it is gone or a zombie).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t paren = line.rfind(')');
  return paren == std::string::npos || line.compare(paren, 3, ") Z") == 0;
}

class WindowInstallRunTest : public velna::app::testing::InstallerFlowTest {
 protected:
  void SetUp() override {
    InstallerFlowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    velna::testing::XvfbDisplay& display = velna::testing::SharedXvfbDisplay();
    if (!display.started()) GTEST_SKIP() << "no X server: " << display.error();
    // Our own connection keeps the display up while the installer runs.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK cannot open the display";

    // The identity service's sign-in page and the rest of the stand-in
    // services. The sign-in view takes every address of the installer's
    // pages for the end of the sign-in: they go by another name.
    services_ = std::make_unique<velna::standins::WebServices>(
        velna::standins::WebServicesOptions{VELNA_WEB_SERVICES_FIXTURES, "", {}});
    server_.SetFallbackHandler([this](const velna::testing::HttpRequestRecord& request) {
      return services_->Serve(request);
    });
    media_.SetServiceHost(server_.HostPort(), secrets_ + "installer-pages = localhost:" +
                                                  std::to_string(server_.port()) + "\n");

    // The product VLNA 1.0 from the media, with its install options shown
    // and its finish screen instead of the launch of the product and of the
    // desktop application; the pages of the installer's window in the bundle.
    AddProductToMedia();
    media_.AddFile("resources/config.xml",
                   "<Config><UIConfig><ShowInstallOptions>true</ShowInstallOptions>"
                   "<SkipLaunch>true</SkipLaunch><SkipZepLaunch>true</SkipZepLaunch>"
                   "</UIConfig></Config>\n");
    const std::string resources = media_.bundle() + "/Contents/Resources";
    for (const char* item :
         {"main.html", "content.html", "css", "js", "images", "Dictionary"}) {
      std::filesystem::copy(std::string(VELNA_WEB_PAGES) + "/" + item, resources + "/" + item,
                            std::filesystem::copy_options::recursive);
    }
    media_.Sign();
    // The install-manager library takes its time over the install, so that
    // its progress shows.
    Script("<operation name=\"install\" steps=\"150\" stepMillis=\"100\"/>");

    // The tester library, where the window mediator looks for it.
    const std::string tester = media_.Path("var/lib/Velna/HTMLViewTester.dylib");
    std::filesystem::copy_file(VELNA_HTML_VIEW_TESTER, tester);
    ASSERT_EQ(chmod(tester.c_str(), 0755), 0);
    requests_ = temp_.Path("requests");
    velna::testing::MakeDirs(requests_);

    // The pictures of the screens stay in the build tree, fresh for each run.
    std::filesystem::remove_all(VELNA_WINDOW_RUN_OUTPUT);
    std::filesystem::create_directories(VELNA_WINDOW_RUN_OUTPUT);
  }

  void TearDown() override {
    // The installer goes first, then the server that answers through the
    // services.
    installer_.reset();
    server_.Stop();
    InstallerFlowTest::TearDown();
  }

  // Starts the installer with its window (no --silent).
  void StartInstaller() {
    velna::testing::ChildOptions options;
    options.env["LANG"] = "en_US.UTF-8";
    options.env["LSAN_OPTIONS"] = velna::testing::ToolkitLeakOptions(temp_.path());
    installer_ = std::make_unique<velna::testing::ChildProcess>(
        media_.executable(), std::vector<std::string>{"--htmlViewTesterDir=" + requests_},
        options);
  }

  // Waits until `done` holds, keeping the installer's output drained; false
  // when the installer ended first or the time ran out.
  bool WaitUntil(const std::function<bool()>& done, int millis = kWaitMillis) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (!done()) {
      if (Ended(installer_->pid()) || std::chrono::steady_clock::now() > limit) return false;
      if (!installer_->WaitForOutput(kNeverPrinted, 50)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return true;
  }

  // Hands `request` to the tester for view `view` and returns its answer
  // ("<none>" when none came). The request appears whole: it is written
  // under another name and renamed into place.
  std::string Ask(const std::string& view, const std::string& request) {
    const std::string path = requests_ + "/" + view + ".request";
    const std::string response = requests_ + "/" + view + ".response";
    std::remove(response.c_str());
    std::ofstream(path + ".partial", std::ios::binary | std::ios::trunc) << request;
    if (std::rename((path + ".partial").c_str(), path.c_str()) != 0) return "<none>";
    if (!WaitUntil([&] { return std::filesystem::exists(response); })) return "<none>";
    std::string answer = ReadFile(response);
    std::remove(response.c_str());
    return answer;
  }

  std::string RunScript(const std::string& view, const std::string& script) {
    return Ask(view, "script\n" + script);
  }

  // The page's screen ("pii", "progress"...).
  std::string Screen() { return RunScript("main", "document.body.dataset.screen || ''"); }

  bool WaitForScreen(const std::string& screen) {
    return WaitUntil([&] { return Screen() == screen; });
  }

  // Keeps a picture of view `view` as <output>/<name>.png.
  void Snapshot(const std::string& view, const std::string& name) {
    const std::string path = std::string(VELNA_WINDOW_RUN_OUTPUT) + "/" + name + ".png";
    EXPECT_EQ(Ask(view, "snapshot " + path), "ok") << name;
    const std::string head = ReadFile(path).substr(0, 8);
    EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8)) << name;
  }

  // Presses the button `id` of the main page.
  void Click(const std::string& id) {
    EXPECT_EQ(RunScript("main", "document.getElementById('" + id + "').click(); 'pressed'"),
              "pressed")
        << id;
  }

  // What the views show and the run's log, for a failed wait.
  std::string Describe() {
    if (Ended(installer_->pid())) return "the installer ended\n" + media_.LogText();
    return "main view: " +
           RunScript("main", "location.href + ' ' + document.body.dataset.screen") +
           "\nsign-in view: " + RunScript("zul", "location.href + ' ' + document.readyState") +
           "\n" + media_.LogText();
  }

  std::unique_ptr<velna::standins::WebServices> services_;
  std::string requests_;
  std::unique_ptr<velna::testing::ChildProcess> installer_;
};

TEST_F(WindowInstallRunTest, SignInConsentOptionsProgressAndFinishInstallTheProduct) {
  StartInstaller();

  // Nobody is signed in: the identity service's form shows in the sign-in
  // view, in place of the page (which is then hidden); the test reads the
  // sign-in view only once it shows. The user signs in there.
  ASSERT_TRUE(WaitUntil([&] {
    return RunScript("main", "document.visibilityState") == "hidden";
  })) << Describe();
  ASSERT_TRUE(WaitUntil([&] {
    return RunScript("zul",
                     "document.readyState === 'complete' && "
                     "document.getElementById('signin') ? 'form' : ''") == "form";
  })) << Describe();
  Snapshot("zul", "1-sign-in");
  EXPECT_EQ(
      RunScript("zul", "document.getElementById('email').value = '" + std::string(kEmail) +
                           "';"
                           "document.getElementById('password').value = '" +
                           kPassword +
                           "';"
                           "document.getElementById('signin').click(); 'sent'"),
      "sent");

  // The consent.
  ASSERT_TRUE(WaitForScreen("pii")) << Describe();
  Snapshot("main", "2-consent");
  Click("pii-continue");

  // The install options, with the default location.
  ASSERT_TRUE(WaitForScreen("install-options")) << Describe();
  EXPECT_EQ(RunScript("main",
                      "document.getElementById('install-location').selectedOptions[0]"
                      ".textContent"),
            "Default location");
  Snapshot("main", "3-install-options");
  Click("install-options-continue");

  // The progress, once its bar has moved.
  ASSERT_TRUE(WaitUntil([&] {
    return RunScript("main",
                     "document.body.dataset.screen === 'progress' && "
                     "Number(document.getElementById('progress-bar')"
                     ".getAttribute('aria-valuenow')) > 0 ? 'moving' : ''") == "moving";
  })) << Describe();
  Snapshot("main", "4-progress");

  // The finish; Close ends the run.
  ASSERT_TRUE(WaitForScreen("install-finish")) << Describe();
  Snapshot("main", "5-install-finish");
  Click("install-finish-close");

  velna::testing::ChildResult result = installer_->Wait(kWaitMillis);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err << media_.LogText();
  // The product lies in its folder in the default location below the
  // sandbox root, and the install database knows it there.
  EXPECT_EQ(Status("1.0"), 1);
  NXRUVDBHelper database(0, true);
  std::string folder;
  ASSERT_TRUE(database.getProductInstallDir("VLNA", "1.0", "linux-64", folder));
  EXPECT_EQ(folder.rfind(media_.root() + "/", 0), 0u) << folder;
  EXPECT_EQ(ReadFile(folder + "/bin/launch"), "#!/bin/sh\necho one\n") << folder;
  // The identity library keeps the user who signed in.
  ZULUserProfile profile;
  profile.setEnvironment("PROD");
  velna::standins::StoredUser user;
  ASSERT_TRUE(velna::standins::LoadUser(profile.getClientId(), user));
  EXPECT_EQ(user.email, kEmail);
}

}  // namespace
