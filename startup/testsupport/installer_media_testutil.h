#pragma once

#include <string>
#include <vector>

#include "testing/child_process.h"

namespace velna::startup_testing {

// A copy of this test binary (or of another program) laid out as the
// installer application on its media: <media>/Install.app/Contents/MacOS/
// Install (a hard link when the file system allows, else a copy), with the
// program's web view module "VelnaWebView.so" beside it when the program has
// one. Child procedures run through it see <media> as the folder that holds
// the installer and the .app folder as its bundle.
class InstallerMedia {
 public:
  // `media` must exist; it is not removed by this object.
  explicit InstallerMedia(const std::string& media);
  // The same layout around a copy of the program `program` (for example the
  // installer itself) instead of this test binary.
  InstallerMedia(const std::string& media, const std::string& program);

  // <media>/Install.app
  std::string bundle() const { return media_ + "/Install.app"; }

  const std::string& media() const { return media_; }
  const std::string& executable() const { return executable_; }

  // Runs the child procedure `name` of this binary through the media copy.
  velna::testing::ChildResult RunChild(const std::string& name,
                                       const std::vector<std::string>& args = {},
                                       const velna::testing::ChildOptions& options = {}) const;

 private:
  std::string media_;
  std::string executable_;
};

}  // namespace velna::startup_testing
