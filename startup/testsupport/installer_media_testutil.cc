/*
 * Builds a folder tree shaped like installer media and puts a program at the bundle's executable
 * path, so that a child started there runs from inside the bundle. The constructor lays out the
 * tree and records the executable path; RunChild later starts that path with the child procedure's
 * name in front of its arguments.
 */
#include "startup/testsupport/installer_media_testutil.h"

#include <limits.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace velna::startup_testing {

namespace {

// A hard link when the file system allows, else a copy.
void LinkOrCopy(const std::string& from, const std::string& to) {
  // A link fails, for instance, between two file systems; if the copy fails as well, copy_file
  // throws and construction ends.
  if (link(from.c_str(), to.c_str()) != 0) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }
}

std::string ThisProgram() {
  // readlink adds no terminator, so the returned length alone delimits the string. A failure gives
  // an empty string.
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  return length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string();
}

}  // namespace

InstallerMedia::InstallerMedia(const std::string& media)
    : InstallerMedia(media, ThisProgram()) {}

InstallerMedia::InstallerMedia(const std::string& media, const std::string& program)
    : media_(media) {
  const std::string folder = media + "/Install.app/Contents/MacOS";
  velna::testing::MakeDirs(folder);
  velna::testing::MakeDirs(media + "/Install.app/Contents/Resources");
  executable_ = folder + "/Install";
  // The folders exist and executable_ is set even then, but nothing lies at that path.
  if (program.empty()) return;
  LinkOrCopy(program, executable_);
  // The installer's web view module lies beside it in its bundle.
  const std::string module =
      std::filesystem::path(program).replace_filename("VelnaWebView.so").string();
  if (std::filesystem::exists(module)) LinkOrCopy(module, folder + "/VelnaWebView.so");
}

velna::testing::ChildResult InstallerMedia::RunChild(
    const std::string& name, const std::vector<std::string>& args,
    const velna::testing::ChildOptions& options) const {
  // For `name` "probe" and `args` {"x"} the child gets --velna-child=probe and then x.
  std::vector<std::string> all{"--velna-child=" + name};
  all.insert(all.end(), args.begin(), args.end());
  return velna::testing::RunProgram(executable_, all, options);
}

}  // namespace velna::startup_testing
