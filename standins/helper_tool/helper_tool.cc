#include "standins/helper_tool/helper_tool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/run_folder.h"
#include "foundation/system/process_utils.h"
#include "foundation/xml/xml_parser.h"
#include "startup/platform/startup_platform.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/helper/helper_action_data.h"

namespace helper_tool {
namespace {

using VORERaruz::FileUtils;

constexpr size_t kMaxRequest = 1 << 16;

std::string Answer(bool success, long code) {
  VORERaruz::XMLParser parser;
  void* root = nullptr;
  std::string text;
  (void)parser.initWithXMLString("<output/>");
  (void)parser.getRootNode(root);
  (void)parser.addChildToNode("result", success ? "Success" : "Fail", root);
  (void)parser.addChildToNode(success ? "retCode" : "errCode", std::to_string(code), root);
  (void)parser.getXMLString(text);
  return text;
}

std::string Fail(ErrorCode code) { return Answer(false, code); }

// A relative destination made of plain names ("resources", "a/b").
bool IsPlainRelativePath(const std::string& path) {
  return !path.empty() && path[0] != '/' && helper_data::IsPlainAbsolutePath("/" + path);
}

constexpr const char kFolderPrefix[] = "VelnaElevated-";

// The private folder that receives the copy; removed again unless kept.
// It is a run folder (foundation/files/run_folder.h): the tool marks it in
// use through a descriptor that the copy inherits, so that it stays in use
// for as long as the copy lives, and removes the folders of copies that
// have died before it makes its own.
class PrivateFolder {
 public:
  ~PrivateFolder() {
    if (!path_.empty() && !keep_) (void)FileUtils::DeleteDirectoryAtPath(path_, true, false);
  }
  bool make() {
    std::string temp;
    if (!FileUtils::GetDirectoryPath(FileUtils::kTemporaryFolder, temp)) return false;
    // 0700, root's; not close-on-exec: the copy started from the folder
    // inherits its use.
    path_ = VORERaruz::MakeRunFolder(temp, kFolderPrefix, inUse_, true);
    return !path_.empty();
  }
  const std::string& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  std::string path_;
  velna::ScopedFd inUse_;
  bool keep_ = false;
};

bool CopyDependencies(VORERaruz::XMLParser& parser, const char* query, const std::string& media,
                      const std::string& folder) {
  int count = 0;
  void* list = parser.getNodeListForXQuery(query, &count);
  for (int i = 0; i < count; ++i) {
    void* entry = parser.getNodeAtIndexFromNodeList(list, i);
    std::map<std::string, std::string> values = parser.getMapFromNode(entry);
    std::string source;
    const std::string& destination = values["destination"];
    if (!helper_data::ResolveInside(values["source"], {media}, source) ||
        !IsPlainRelativePath(destination)) {
      return false;
    }
    std::string name;
    (void)FileUtils::GetFileNameFromPath(source, name);
    std::string target = folder + "/" + destination + "/" + name;
    if (!FileUtils::CopyFileFromSourceToDestination(source, target, false, false, false)) {
      return false;
    }
    if (FileUtils::PathExists(source + ".p7s")) {
      (void)FileUtils::CopyFileFromSourceToDestination(source + ".p7s", target + ".p7s", false,
                                                       false, false);
    }
  }
  return true;
}

}  // namespace

std::string HandleRequest(const std::string& request,
                          const std::function<bool()>& clientListening) {
  VORERaruz::XMLParser parser;
  parser.setMaxDocumentSize(kMaxRequest);
  std::string actionType;
  if (geteuid() != 0 || !parser.initWithXMLString(request) ||
      !parser.stringValueForXQuery("/action/actionType", actionType) ||
      actionType != "createProcess") {
    return Fail(kBadRequest);
  }
  std::string processPath;
  std::string waitForFinish;
  std::vector<std::string> arguments;
  (void)parser.stringValueForXQuery("/action/actionArgs/processPath", processPath);
  (void)parser.stringValueForXQuery("/action/actionArgs/waitForFinish", waitForFinish);
  (void)parser.stringValueListForXQuery("/action/actionArgs/cmdArgs/cmdArg", arguments,
                                        nullptr);
  // Only the installer's helper mode: one pipe name, nothing else.
  const std::string prefix = "--pipename=";
  if (arguments.size() != 1 || arguments[0].compare(0, prefix.size(), prefix) != 0 ||
      !NXBSUtilsMac::isGuidString(arguments[0].substr(prefix.size())) ||
      parser.getNodeForXQuery("/action/actionArgs/dependencies/folder") != nullptr) {
    return Fail(kBadRequest);
  }
  // <media>/<Name>.app/Contents/MacOS/<program>
  std::string program;
  std::string bundle = processPath;
  (void)FileUtils::GetFileNameFromPath(processPath, program);
  bool layout = helper_data::IsPlainAbsolutePath(processPath) && !program.empty() &&
                FileUtils::GetParentDirectory(bundle) && bundle.size() > 15 &&
                bundle.compare(bundle.size() - 15, 15, "/Contents/MacOS") == 0;
  bundle = layout ? bundle.substr(0, bundle.size() - 15) : "";
  std::string bundleName;
  (void)FileUtils::GetFileNameFromPath(bundle, bundleName);
  if (!layout || bundleName.size() <= 4 ||
      bundleName.compare(bundleName.size() - 4, 4, ".app") != 0 ||
      !NXBSUtils::verifyFileSignature(bundle)) {
    return Fail(kNotOurInstaller);
  }
  std::string media = bundle;
  (void)FileUtils::GetParentDirectory(media);

  PrivateFolder folder;
  if (!folder.make() ||
      !FileUtils::CopyFileFromSourceToDestination(bundle, folder.path() + "/" + bundleName,
                                                  false, false, false) ||
      !FileUtils::CopyFileFromSourceToDestination(
          bundle + ".p7s", folder.path() + "/" + bundleName + ".p7s", false, false, false) ||
      !CopyDependencies(parser, "/action/actionArgs/dependencies/file", media, folder.path())) {
    return Fail(kCopyFailed);
  }
  const std::string copy = folder.path() + "/" + bundleName;
  std::string executable = copy + "/Contents/MacOS/" + program;
  struct stat info {};
  // What runs is what was verified, here, where only root can change it.
  if (!NXBSUtils::verifyFileSignature(copy) || lstat(executable.c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    return Fail(kNotOurInstaller);
  }
  if (!clientListening()) return Fail(kClientGone);

  std::vector<std::string> launchArguments = {arguments[0], "--sourcePath=" + media,
                                              "--tempCopyFolder=" + folder.path()};
  const bool wait = waitForFinish == "true";
  unsigned long ignoredOut = 0;
  unsigned long exitCode = 0;
  const int ignoredIn = 0;
  // The copy works in a session of its own from its start: the signals of
  // the terminal the user's process runs in never reach it.
  const bool started =
      wait ? VORERaruz::ProcessUtils::LaunchProcess(executable, launchArguments, ignoredOut,
                                                    wait, exitCode, false, ignoredIn)
           : VORERaruz::ProcessUtils::LaunchProcessInOwnSession(executable, launchArguments);
  if (!started) return Fail(kStartFailed);
  // The copy removes its folder when it ends.
  folder.keep();
  return Answer(true, wait ? static_cast<long>(exitCode) : 0);
}

}  // namespace helper_tool
