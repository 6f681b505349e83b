#pragma once

// Whole runs of the real executable with its window, under Xvfb, on the
// machine of the whole silent runs (InstallerFlowTest): the stand-in web
// services answer on its loopback HTTPS server, the pages of web/ lie in the
// bundles (of the media and of its copy below the temporary folder), and the
// tester library lets the test read the page's screen, press the buttons and
// keys a user would press, and keep pictures of the views and the window.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/testsupport/installer_flow_testutil.h"
#include "standins/web_services/web_services.h"
#include "testing/child_process.h"

namespace velna::app::testing {

class WindowFlowTest : public InstallerFlowTest {
 protected:
  // Every wait of a run: generous, the machine may be busy.
  static constexpr int kWaitMillis = 240'000;

  void SetUp() override;
  void TearDown() override;

  // Starts the installer of the media, or of its copy below the temporary
  // folder (update and uninstall runs), with its window; in the desktop
  // locale en_US.UTF-8 unless `env` names its LANG.
  void StartInstaller(const std::vector<std::string>& args = {},
                      const std::map<std::string, std::string>& env = {});
  void StartCopy(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
  // StartInstaller in an IPC namespace of its own whose table of semaphore
  // sets is full (kRunWithAFullTableOfSets): Finish() gives
  // velna::testing::kNoIpcNamespaceExitCode when the system gives it none.
  void StartInstallerWithAFullTableOfSets(const std::vector<std::string>& args = {});
  // Waits for the installer's end.
  velna::testing::ChildResult Finish();
  // The product VLNA 1.0 from the media, with its install options shown and
  // its finish screen instead of the launch of the product and of the
  // desktop application.
  void AddProductWithInstallOptions();
  // Gives the consent (asked once per user) and waits for the install
  // options.
  bool ReachInstallOptions();
  // Starts the installer, reaches the install options and clicks Browse:
  // true once the folder chooser shows. The installer runs without the leak
  // check: a process that ends after the file chooser ran leaves a buffer of
  // the toolkit's own start-up (GLib's, 16 KiB) unreachable, not a leak of
  // ours.
  bool OpenTheFolderChooser();
  // Starts the install of AddProductWithInstallOptions, whose library fails
  // with `code` (resumable or not) once it runs, and waits for its error
  // page.
  bool ReachInstallError(const std::string& code, bool resumable);

  // Another install while the window waits: the product of the media,
  // silent, into the media's folder `folder`.
  velna::testing::ChildResult InstallSilently(const std::string& folder);

  // Waits until `done` holds, keeping the installer's output drained; false
  // when the installer ended first or the time ran out.
  bool WaitUntil(const std::function<bool()>& done, int millis = kWaitMillis);

  // Hands `request` to the tester for view `view` ("main", "zul") and
  // returns its answer ("<none>" when none came).
  std::string Ask(const std::string& view, const std::string& request);
  std::string RunScript(const std::string& view, const std::string& script);
  // The page's screen ("pii", "progress"...) and its open dialog ("" none).
  std::string Screen();
  std::string Dialog();
  bool WaitForScreen(const std::string& screen);
  // The value of `key` ("title", "focus", "deletable", "shown") of the
  // shown window.
  std::string WindowState(const std::string& key);
  // True when the element `id` of the main page is shown.
  bool Shown(const std::string& id);
  std::string Text(const std::string& id);

  // Pictures kept as <output>/<name>.png: of a view, of the whole window.
  void Snapshot(const std::string& view, const std::string& name);
  void WindowPicture(const std::string& name);

  // What a user does: press the page's button `id`, press a key in the
  // window, close the window (its close button).
  void Click(const std::string& id);
  void PressKey(const std::string& key);
  void CloseWindow();

  // What the views show and the run's log, for a failed wait.
  std::string Describe();

  std::unique_ptr<velna::standins::WebServices> services_;
  std::string requests_;
  std::string output_;
  std::unique_ptr<velna::testing::ChildProcess> installer_;

 private:
  void AddPages(const std::string& bundle);
  void Start(const std::string& executable, std::vector<std::string> args,
             const std::map<std::string, std::string>& env);
};

}  // namespace velna::app::testing
