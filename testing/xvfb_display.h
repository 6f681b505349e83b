#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velna::testing {

// A private X display for tests of windows: an Xvfb server of its own on a
// free display number (Xvfb picks it, -displayfd), ended with the object.
// While it lives, DISPLAY names it, and HOME and the XDG folders point into
// a temporary folder with GSettings kept in memory, so the toolkit writes
// nothing outside the test's own folder.
class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // False with the reason in error() when no server could be started.
  bool started() const { return !display_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& home() const { return home_.path(); }

 private:
  TempDir home_;
  std::unique_ptr<ChildProcess> server_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::string display_;
  std::string error_;
};

// The one display of this test process: started on first use and ended at
// exit, because a toolkit connects to one display per process.
XvfbDisplay& SharedXvfbDisplay();

// The toolkit's own leaks, which LeakSanitizer ignores in test binaries.
extern const char* const kToolkitLeakSuppressions;

// LSAN_OPTIONS for a sanitizer-built program that a test runs on the
// display: the same suppressions, written to a file in `folder`; and no
// tracking of the thread-local blocks that __tls_get_addr hands out. The
// installer loads WebKitGTK with its web view module after its threads have
// started, and the sanitizer's tracking of those blocks then records a bogus
// range that crashes its leak check at exit; the blocks stay reachable through
// the threads' own TLS, which is still scanned.
std::string ToolkitLeakOptions(const std::string& folder);

}  // namespace velna::testing
