// The third-party actions: install a product with its own installer (as
// root, from a verified private copy) and launch a third-party product as
// the console user.
#include <unistd.h>

#include <exception>
#include <set>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/files/user_files.h"
#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/console_user.h"
#include "foundation/system/process_utils.h"
#include "foundation/xml/xml_parser.h"
#include "startup/config/nx_property.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/frame/nx_bs_exception.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/helper/helper_action_data.h"
#include "workflows/helper/internal/action_values.h"
#include "workflows/helper/work_flow_helper.h"

namespace {

using helper_data::RefuseActionData;
using helper_data::ValueAt;

constexpr const char* kComponent = "WorkFlowHelper";
constexpr int kChannel = MessageGateway::kChannelOtherProcess;
constexpr const char* kSeparator = "#@#";

// The pieces of a "#@#"-joined list, within the caps of an action.
std::vector<std::string> SplitList(const std::string& text, const char* what) {
  std::vector<std::string> pieces;
  (void)StringUtils::SplitStrings(pieces, text, kSeparator);
  if (pieces.size() > helper_data::kMaxListEntries)
    RefuseActionData(std::string("too many ") + what);
  for (const std::string& piece : pieces) {
    if (piece.size() > helper_data::kMaxArgumentLength)
      RefuseActionData(std::string("a long ") + what);
  }
  return pieces;
}

// A relative path of an action names a file of the installer's media.
std::string InMedia(const std::string& path, const std::string& media) {
  if (!path.empty() && path[0] == '/') return path;
  std::string joined = media;
  if (!VORERaruz::FileUtils::AppendPath(joined, path))
    RefuseActionData("an empty program path");
  return joined;
}

// An exit code, or 1 for a failure that has none: 0 never reports a failure.
int FailureCode(unsigned long code) {
  int low = static_cast<int>(static_cast<uint32_t>(code));
  return low != 0 ? low : 1;
}

// A listed code is read as a number the way the string utilities read one
// (" 0" is 0, "0x10" is 16, text without a number is 0). A program's exit
// status is 8 bits on this system: a listed code outside 0-255 (such as
// 3010) is met by the status a program gets when it exits with that code.
bool IsSuccessCode(const std::string& code, unsigned long exitCode) {
  long long value = StringUtils::NativeStringToLong(code);
  if (value >= 0 && value <= 255) return static_cast<unsigned long>(value) == exitCode;
  return static_cast<unsigned long>(value & 0xFF) == exitCode;
}

// A list without codes does not judge the installer by its exit code: it
// succeeded whatever it returned. Otherwise a listed code must match.
bool IsSuccess(const std::vector<std::string>& successCodes, unsigned long exitCode) {
  if (successCodes.empty()) return true;
  for (const std::string& code : successCodes) {
    if (IsSuccessCode(code, exitCode)) return true;
  }
  return false;
}

// The error of a folder that cannot be written.
constexpr int kErrorFolderNotWritable = 121;

// The tokens that name a folder of the console user's.
constexpr const char* kUserFolderTokens[] = {"userhome",        "userdocuments",
                                             "userdesktop",     "usercommon",
                                             "userpreferences", "userinternetplugins"};

// A token bag that remembers which keys its expansions took.
class RecordingBag : public NXProperty {
 public:
  using NXProperty::getValue;
  bool getValue(const std::string& key, std::string& out) const override {
    if (!NXProperty::getValue(key, out)) return false;
    used_.insert(StringUtils::ToLower(key));
    return true;
  }
  bool used(const std::string& key) const { return used_.count(key) != 0; }
  // Whether an expansion took a folder of the console user's.
  bool usedUserFolder() const {
    for (const char* token : kUserFolderTokens) {
      if (used(token)) return true;
    }
    return false;
  }

 private:
  mutable std::set<std::string> used_;
};

// A root installer is handed a folder of the console user's only when it is
// the user's own (reached as the user through no link of theirs, owned and
// writable by them): the user's settings (user-dirs.dirs, a link at
// ~/Desktop) could otherwise send it to write as root anywhere. Checked for
// the tokens the install folder and the arguments took, just before the
// installer starts; an install folder one of them named (`installFolder`,
// else empty) is checked as the user's own too. True when it was so
// checked (a console user who is root has no folders of their own: root's
// rules apply to it).
bool CheckUserFolders(const RecordingBag& bag, const std::string& installFolder) {
  if (geteuid() != 0) return false;
  VORERaruz::ConsoleUserInfo user;
  bool looked = false;
  for (const char* token : kUserFolderTokens) {
    if (!bag.used(token)) continue;
    if (!looked && !VORERaruz::GetConsoleUser(user)) {
      VORERaruz::UtilLog(50, kComponent, "The console user of the folder [%s] is not known",
                         token);
      throw NXBSException(kErrorFolderNotWritable);
    }
    looked = true;
    if (user.uid == 0) return false;
    const std::string& folder = bag.getValue(token);
    if (folder == NXProperty::kErrorValue) continue;  // never put into a text
    std::string why;
    if (!VORERaruz::IsUsersOwnFolder(user, folder, &why)) {
      VORERaruz::UtilLog(50, kComponent,
                         "The folder %s of [%s] is not the console user's own (%s): the third "
                         "party installer does not start",
                         folder.c_str(), token, why.c_str());
      throw NXBSException(kErrorFolderNotWritable);
    }
  }
  if (installFolder.empty() || !looked) return false;
  std::string why;
  if (!VORERaruz::IsUsersOwnFolder(user, installFolder, &why)) {
    VORERaruz::UtilLog(50, kComponent,
                       "The install folder %s is not the console user's own (%s): the third "
                       "party installer does not start",
                       installFolder.c_str(), why.c_str());
    throw NXBSException(kErrorFolderNotWritable);
  }
  return true;
}

// A root installer works by path and follows whatever it finds in its
// install folder: it is handed one only when root alone may change that
// folder and the way to it (a link of another user's there, or a folder
// another user may change, could otherwise send it to write as root
// anywhere). Checked just before the installer starts.
void CheckInstallFolder(const std::string& folder) {
  if (geteuid() != 0) return;
  std::string why;
  if (!VORERaruz::IsRootOnlyFolder(folder, &why)) {
    VORERaruz::UtilLog(50, kComponent,
                       "The install folder %s is refused: %s; the third party installer does "
                       "not start",
                       folder.c_str(), why.c_str());
    throw NXBSException(kErrorFolderNotWritable);
  }
}

void RunThirdPartyInstaller(WorkFlowHelper* helper) {
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(WorkFlowHelper::messageData())) throw NXBSException(1);
  const std::string path = ValueAt(parser, "/messageData/path");
  std::vector<std::string> arguments =
      SplitList(ValueAt(parser, "/messageData/arguments"), "arguments");
  std::vector<std::string> successCodes =
      SplitList(ValueAt(parser, "/messageData/successExitCodes"), "exit codes");
  std::string installLocation = ValueAt(parser, "/messageData/installLocation");
  const std::string installLanguage = ValueAt(parser, "/messageData/installLanguage");
  if (!helper_data::IsAcceptableLanguage(installLanguage)) RefuseActionData("installLanguage");

  RecordingBag bag;
  bag.setCaseInsensitive(true);
  bag.setValue("installLanguage", installLanguage);
  bool usersInstallFolder = false;
  if (installLocation.empty()) {
    const std::string platform = ValueAt(parser, "/messageData/platform");
    (void)setDefaultInstallerProperties(bag, platform.find("64") == std::string::npos);
    std::string folder = ValueAt(parser, "/messageData/defaultInstallDir");
    if (folder.empty()) folder = "[VelnaProgramFiles]";
    (void)bag.expandTokens(folder);
    installLocation = folder;
    usersInstallFolder = bag.usedUserFolder();
  }
  if (!helper_data::IsAcceptableInstallLocation(installLocation)) {
    RefuseActionData("install folder " + installLocation);
  }
  bag.setValue("installDir", installLocation);
  for (std::string& argument : arguments) (void)bag.expandTokens(argument);

  // Only a signed installer of the media runs as root, and only from a
  // private copy checked where it runs.
  const std::string media = helper->mediaFolder();
  std::string installer;
  if (!helper_data::ResolveInside(InMedia(path, media), {media}, installer)) {
    RefuseActionData("installer outside the installer's media: " + path);
  }
  unsigned long resultCode = 0;
  unsigned long exitCode = 0;
  bool launched = false;
  {
    helper_data::VerifiedCopy copy;
    std::string error;
    if (!copy.make(installer, true, error)) RefuseActionData(error);
    if (!CheckUserFolders(bag, usersInstallFolder ? installLocation : std::string())) {
      CheckInstallFolder(installLocation);
    }
    helper->refuseWorkAfterSignal("the third party installer");
    const int option = 0;
    launched = VORERaruz::ProcessUtils::LaunchProcess(copy.path(), arguments, resultCode, true,
                                                      exitCode, false, option, nullptr);
  }
  if (!launched) {
    VORERaruz::UtilLog(50, kComponent,
                       "Failed to execute third party installer %s with return code %lu",
                       path.c_str(), resultCode);
    throw NXBSException(FailureCode(resultCode));
  }
  if (!IsSuccess(successCodes, exitCode)) {
    VORERaruz::UtilLog(50, kComponent, "Third party installer %s failed with exit code %lu",
                       path.c_str(), exitCode);
    throw NXBSException(FailureCode(exitCode));
  }
  helper->sendReply("thirdPartyInstallComplete", "");
}

void RunThirdPartyLaunch(WorkFlowHelper* helper) {
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(WorkFlowHelper::messageData())) throw NXBSException(1);
  const std::string path = ValueAt(parser, "/messageData/path");
  std::vector<std::string> arguments =
      SplitList(ValueAt(parser, "/messageData/arguments"), "arguments");
  std::vector<std::string> folders = {helper->mediaFolder()};
  std::string applications;
  if (VORERaruz::FileUtils::GetDirectoryPath(0, applications)) folders.push_back(applications);
  std::string program;
  if (!helper_data::ResolveInside(InMedia(path, folders[0]), folders, program)) {
    RefuseActionData("program outside the media and the applications folder: " + path);
  }
  // The product runs as the user and on its own: the helper neither waits
  // for it nor keeps this thread.
  helper->refuseWorkAfterSignal("the third party product's launch");
  unsigned long ignored = 0;
  unsigned long exitCode = 0;
  if (!VORERaruz::ProcessUtils::LaunchProcessDeElevated(program, arguments, ignored, false,
                                                        exitCode, false, nullptr)) {
    VORERaruz::UtilLog(50, kComponent,
                       "Failed to launch third party product %s with return "
                       "code %lu",
                       path.c_str(), exitCode);
    throw NXBSException(FailureCode(exitCode));
  }
  helper->sendMessage(kChannel, "thirdPartyLaunchComplete", "");
}

// Runs `body`; a throw sends `failure` with its code. The product
// operations' cancel flag is theirs alone: a third-party action running
// beside them leaves it as it is.
template <typename Body>
void RunThirdParty(WorkFlowHelper* helper, const char* failure, Body body) {
  int code = 1;
  bool refused = false;
  if (!helper_data::Attempt([&] { body(helper); }, code, &refused)) {
    helper->sendReply(failure, helper_data::FailureData(code, refused));
  }
}

}  // namespace

void WorkFlowHelper::installThirdPartyProductProc(WorkFlowHelper* helper) {
  RunThirdParty(helper, "thirdPartyInstallError", &RunThirdPartyInstaller);
}

void WorkFlowHelper::launchThirdPartyProductProc(WorkFlowHelper* helper) {
  RunThirdParty(helper, "thirdPartyLaunchError", &RunThirdPartyLaunch);
}
