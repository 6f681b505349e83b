#include "startup/testsupport/installer_media_testutil.h"

#include <limits.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace velna::startup_testing {

InstallerMedia::InstallerMedia(const std::string& media) : media_(media) {
  const std::string folder = media + "/Install.app/Contents/MacOS";
  velna::testing::MakeDirs(folder);
  executable_ = folder + "/Install";
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  if (link(self, executable_.c_str()) != 0) {
    std::filesystem::copy_file(self, executable_,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

velna::testing::ChildResult InstallerMedia::RunChild(
    const std::string& name, const std::vector<std::string>& args,
    const velna::testing::ChildOptions& options) const {
  std::vector<std::string> all{"--velna-child=" + name};
  all.insert(all.end(), args.begin(), args.end());
  return velna::testing::RunProgram(executable_, all, options);
}

}  // namespace velna::startup_testing
