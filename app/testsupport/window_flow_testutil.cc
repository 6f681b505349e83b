/*
 * Runs the installer as a child process and talks to the tester library inside it through files: a
 * request is put in the shared folder, and the answer appears beside it under the view's name.
 * Ask() makes that exchange, and the screen, dialog, text, click, key and picture helpers are
 * built on it. Each wait goes through WaitUntil(), which reads the child's output between tries
 * and gives up once the child has ended. SetUp() must have prepared the services, the signed
 * bundles and the tester library, and a start method must have set installer_, before a helper may
 * ask or wait.
 */
#include "app/testsupport/window_flow_testutil.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/child_process.h"
#include "testing/semaphore_set.h"
#include "testing/temp_dir.h"
#include "testing/xvfb_display.h"

namespace velna::app::testing {
namespace {

using velna::testing::ReadFile;

// Text that the installer never prints: reading its output up to it keeps
// the pipes drained while the test waits.
constexpr const char* kNeverPrinted = "\x01\x02never printed\x02\x01";

// True once the process `pid` has ended (it is gone or a zombie).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that is gone has no stat file, so the failed read itself means it has ended.
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may hold spaces or a ")" itself, so the state is
  // looked for after the last one: "812 (a) b) Z 1" gives ") Z", a zombie. A child that ended
  // stays a zombie until its parent collects it, so looking for the folder in /proc alone would
  // take it for running.
  const size_t paren = line.rfind(')');
  return paren == std::string::npos || line.compare(paren, 3, ") Z") == 0;
}

// A JavaScript string literal of `text` (ASCII identifiers and words).
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

void WindowFlowTest::SetUp() {
  InstallerFlowTest::SetUp();
  // A skip or fatal failure in the base SetUp() only returns from that method; without this check
  // the set-up would go on with a half-made machine.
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
  // The handler reads services_ at each request, so services_ must live until the server has
  // stopped.
  server_.SetFallbackHandler([this](const velna::testing::HttpRequestRecord& request) {
    return services_->Serve(request);
  });
  media_.SetServiceHost(server_.HostPort(), secrets_ + "installer-pages = localhost:" +
                                                std::to_string(server_.port()) + "\n");

  // The pages of the window in both bundles, signed again.
  AddPages(media_.bundle());
  AddPages(work_ + "/Install.app");
  // Signing comes after the pages are copied: a file added to a bundle later would not be covered
  // by the signature made here.
  media_.Sign();
  media_.SignPath(work_ + "/Install.app");

  // The tester library, where the window mediator looks for it.
  const std::string tester = media_.Path("var/lib/Velna/HTMLViewTester.dylib");
  std::filesystem::copy_file(VELNA_HTML_VIEW_TESTER, tester);
  ASSERT_EQ(chmod(tester.c_str(), 0755), 0);
  requests_ = temp_.Path("requests");
  velna::testing::MakeDirs(requests_);

  // The pictures of the run stay in the build tree, fresh for each run.
  output_ = std::string(VELNA_WINDOW_RUN_OUTPUT) + "/" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // A picture left by an earlier run could otherwise pass for one of this run.
  std::filesystem::remove_all(output_);
  std::filesystem::create_directories(output_);
}

// GoogleTest calls this also after a SetUp() that skipped or failed, when installer_ may still be
// null; the reset then does nothing.
void WindowFlowTest::TearDown() {
  // The installer goes first, then the server that answers through the
  // services.
  installer_.reset();
  // services_ is a member of this class and is destroyed before the base class's server_, whose
  // handler uses it, so the server cannot be left to its own destructor.
  server_.Stop();
  InstallerFlowTest::TearDown();
}

void WindowFlowTest::AddPages(const std::string& bundle) {
  const std::string resources = bundle + "/Contents/Resources";
  velna::testing::MakeDirs(resources);
  for (const char* item : {"main.html", "content.html", "css", "js", "images", "Dictionary"}) {
    // Existing files of the same name are replaced, and others already in the bundle stay. The
    // recursive option is for the folders in the list.
    std::filesystem::copy(std::string(VELNA_WEB_PAGES) + "/" + item, resources + "/" + item,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
  }
}

void WindowFlowTest::Start(const std::string& executable, std::vector<std::string> args,
                           const std::map<std::string, std::string>& env) {
  velna::testing::ChildOptions options;
  options.env = env;
  // LANG is only a default that the caller's env may override, while LSAN_OPTIONS below replaces
  // whatever the caller gave.
  if (!options.env.contains("LANG")) options.env["LANG"] = "en_US.UTF-8";
  options.env["LSAN_OPTIONS"] = velna::testing::ToolkitLeakOptions(temp_.path());
  args.push_back("--htmlViewTesterDir=" + requests_);
  installer_ = std::make_unique<velna::testing::ChildProcess>(executable, args, options);
}

void WindowFlowTest::StartInstaller(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env) {
  Start(media_.executable(), args, env);
}

void WindowFlowTest::StartCopy(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
  Start(work_ + "/Install.app/Contents/MacOS/Install", args, env);
}

void WindowFlowTest::StartInstallerWithAFullTableOfSets(const std::vector<std::string>& args) {
  std::vector<std::string> all = {std::string("--velna-child=") + kRunWithAFullTableOfSets,
                                  media_.executable()};
  // The test binary runs itself as the child: its first argument picks the child function, the
  // second is the installer's path and the rest are the installer's arguments. Start() appends the
  // tester folder last, so it lands among those.
  all.insert(all.end(), args.begin(), args.end());
  Start(velna::testing::SelfExecutable(), all, {});
}

velna::testing::ChildResult WindowFlowTest::Finish() { return installer_->Wait(kWaitMillis); }

void WindowFlowTest::AddProductWithInstallOptions() {
  AddProductToMedia();
  media_.AddFile("resources/config.xml",
                 "<Config><UIConfig><ShowInstallOptions>true</ShowInstallOptions>"
                 "<SkipLaunch>true</SkipLaunch><SkipZepLaunch>true</SkipZepLaunch>"
                 "</UIConfig></Config>\n");
}

bool WindowFlowTest::ReachInstallOptions() {
  // The consent page comes only once per user, so either screen ends the wait. Screen() is asked
  // once per try, so both comparisons judge the same answer.
  if (!WaitUntil([&] {
        const std::string screen = Screen();
        return screen == "pii" || screen == "install-options";
      })) {
    return false;
  }
  if (Screen() == "pii") Click("pii-continue");
  return WaitForScreen("install-options");
}

bool WindowFlowTest::OpenTheFolderChooser() {
  StartInstaller({},
                 {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:strict_string_checks=1"}});
  if (!ReachInstallOptions()) return false;
  // The click comes from the page after the script has returned, so that the
  // tester stays free while the chooser runs its own loop.
  if (RunScript("main",
                "setTimeout(() => document.getElementById('install-browse').click(), 0);"
                " 'later'") != "later") {
    return false;
  }
  // The answer is text, compared as such: "2" stands for the installer's window and the chooser
  // together.
  return WaitUntil([&] { return WindowState("shown") == "2"; });
}

bool WindowFlowTest::ReachInstallError(const std::string& code, bool resumable) {
  // The script is written before the start, so it is in place when the install runs. Failing at
  // step 2 of 4 puts the error in the middle of the install. The code goes into the XML as it is,
  // so it must hold no quote or markup character.
  Script("<operation name=\"install\" steps=\"4\" stepMillis=\"50\" failAt=\"2\" failCode=\"" +
         code + "\" failResumable=\"" + (resumable ? "true" : "false") + "\"/>");
  StartInstaller();
  if (!ReachInstallOptions()) return false;
  Click("install-options-continue");
  return WaitForScreen("error");
}

velna::testing::ChildResult WindowFlowTest::InstallSilently(const std::string& folder) {
  return media_.Run({"--silent=1", "--installDir=" + media_.Path(folder), "--skipLaunch=true"},
                    {}, 300'000);
}

bool WindowFlowTest::WaitUntil(const std::function<bool()>& done, int millis) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  // The condition is tested before the process and the clock, so it gets one try even with a limit
  // of 0. A condition that asks the tester waits inside with the default limit, so one try can
  // outlast `millis`.
  while (!done()) {
    if (Ended(installer_->pid()) || std::chrono::steady_clock::now() > limit) return false;
    // The text never comes; the call is made for its reading. The sleep keeps the loop from
    // spinning if the call returns at once.
    if (!installer_->WaitForOutput(kNeverPrinted, 50)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return true;
}

// The request appears whole: it is written under another name and renamed
// into place.
std::string WindowFlowTest::Ask(const std::string& view, const std::string& request) {
  const std::string path = requests_ + "/" + view + ".request";
  const std::string response = requests_ + "/" + view + ".response";
  // An answer left from an earlier request that timed out would otherwise be taken for this one.
  std::remove(response.c_str());
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the rename.
  std::ofstream(path + ".partial", std::ios::binary | std::ios::trunc) << request;
  if (std::rename((path + ".partial").c_str(), path.c_str()) != 0) return "<none>";
  if (!WaitUntil([&] { return std::filesystem::exists(response); })) return "<none>";
  std::string answer = ReadFile(response);
  std::remove(response.c_str());
  return answer;
}

std::string WindowFlowTest::RunScript(const std::string& view, const std::string& script) {
  return Ask(view, "script\n" + script);
}

std::string WindowFlowTest::Screen() {
  return RunScript("main", "document.body.dataset.screen || ''");
}

std::string WindowFlowTest::Dialog() {
  return RunScript("main",
                   "[...document.querySelectorAll('.overlay')].filter((o) => !o.hidden)"
                   ".map((o) => o.id).join(' ')");
}

bool WindowFlowTest::WaitForScreen(const std::string& screen) {
  return WaitUntil([&] { return Screen() == screen; });
}

std::string WindowFlowTest::WindowState(const std::string& key) {
  std::istringstream lines(Ask("main", "window-state"));
  std::string line;
  while (std::getline(lines, line)) {
    // For the key "title", the line "title=Velna Studio" matches at its start and is cut after 6
    // characters. The whole "key=" is compared, so a longer key with the same beginning does not
    // match.
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "<none>";
}

bool WindowFlowTest::Shown(const std::string& id) {
  // closest() looks at the element itself and then its ancestors, so an element inside a hidden
  // section counts as not shown. Only the hidden attribute counts, not styles.
  return RunScript("main", "(() => { const e = document.getElementById(" + Quoted(id) +
                               "); return e && !e.closest('[hidden]') ? 'shown' : ''; })()") ==
         "shown";
}

std::string WindowFlowTest::Text(const std::string& id) {
  return RunScript("main", "(document.getElementById(" + Quoted(id) +
                               ") || {textContent: '<none>'}).textContent");
}

void WindowFlowTest::Snapshot(const std::string& view, const std::string& name) {
  const std::string path = output_ + "/" + name + ".png";
  EXPECT_EQ(Ask(view, "snapshot " + path), "ok") << name;
  // The tester's "ok" is not enough: the file must also begin with the eight-byte PNG signature.
  EXPECT_EQ(ReadFile(path).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
}

void WindowFlowTest::WindowPicture(const std::string& name) {
  const std::string path = output_ + "/" + name + ".png";
  EXPECT_EQ(Ask("main", "window " + path), "ok") << name;
  EXPECT_EQ(ReadFile(path).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
}

void WindowFlowTest::Click(const std::string& id) {
  // A missing element makes the script throw before it reaches 'pressed', so the expectation fails
  // and names the id. The page's click handlers have run by then, but what they start later must
  // be waited for.
  EXPECT_EQ(RunScript("main", "document.getElementById(" + Quoted(id) + ").click(); 'pressed'"),
            "pressed")
      << id;
}

void WindowFlowTest::PressKey(const std::string& key) {
  EXPECT_EQ(Ask("main", "key " + key), "ok") << key;
}

void WindowFlowTest::CloseWindow() { EXPECT_EQ(Ask("main", "close"), "ok"); }

std::string WindowFlowTest::Describe() {
  if (Ended(installer_->pid())) return "the installer ended\n" + media_.LogText();
  return "main view: " +
         RunScript("main", "location.href + ' ' + document.body.dataset.screen") +
         "\nsign-in view: " + RunScript("zul", "location.href + ' ' + document.readyState") +
         "\n" + media_.LogText();
}

}  // namespace velna::app::testing
