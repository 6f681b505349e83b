#pragma once

#include <string>
#include <vector>

// The error tables of the window mediator: which page, alert or screen each
// error message of the workflow shows, chosen by error code and mode. The
// choices are plain data; the mediator shows them (view_mediator_ui.h).
// Nothing here throws: malformed message data reads as empty values and
// takes the default row of its table.

namespace velna::ui {

// Where an error page comes from; decides the analytics event and whether
// the current product keeps a copy of the page.
inline constexpr int kErrorSourceDesktopApplication = 0;
inline constexpr int kErrorSourceProduct = 1;
inline constexpr int kErrorSourcePackageDownload = 2;
inline constexpr int kErrorSourceShownAgain = 3;

// Buttons of an error page.
inline constexpr int kButtonNone = 0;
inline constexpr int kButtonRetry = 1;
inline constexpr int kButtonContinue = 2;
inline constexpr int kButtonLearnMore = 3;

// The arguments of one error page ("showErrorAlert"), in the order the
// mediator's showErrorScreen takes them. Texts are dictionary keys except
// errorCode, errorParam and moreInfoLink.
struct ErrorPageRequest {
  std::string errorType;
  int buttonKind = kButtonNone;
  std::string errorCode;
  std::string errorParam;
  std::string errorTitle;
  std::string moreInfoLink;
  std::string appendParamsAtEnd;
  int errorSource = kErrorSourceShownAgain;
  bool skipAllowed = false;

  bool operator==(const ErrorPageRequest&) const = default;
};

// The arguments of one path or disk alert ("showErrorAlertForPath").
struct AlertRequest {
  std::string errorCode;
  std::string alertTitle;
  std::string alertText;
  std::string leftBtnText;
  std::string rightBtnText;
  std::string installLocation;
  std::string showAlertIcon;
  std::string errorParam;
  std::string moreInfoLink;
  int errorSource = kErrorSourceProduct;
  bool skipAllowed = false;
  int errorParamType = 0;

  bool operator==(const AlertRequest&) const = default;
};

// What one error message shows.
struct ErrorScreen {
  enum Kind { kErrorPage, kAlert, kNoNetwork, kProxyAlert, kSkipProduct };
  Kind kind = kErrorPage;
  ErrorPageRequest page;  // kErrorPage
  AlertRequest alert;     // kAlert
  // A line the mediator logs at `noteLevel` before showing (empty: none).
  std::string note;
  int noteLevel = 10;
};

// The error values of a messageData text (/messageData/errorData/...);
// every value is empty when the text is not XML or lacks the element.
struct ErrorData {
  std::string errorCode;
  bool resumable = false;  // isResumable is exactly "true"
  std::string moreInfoLink;
  std::string errorDetail;                        // the element's text (itself an XML text)
  std::string driveName;                          // errorDetail/driveName
  std::vector<std::string> conflictingProcesses;  // conflictingProcesses/process
};
ErrorData ReadErrorData(const std::string& messageData);

// The code as the tables read it: the C library's atoi rules, so an empty
// or non-numeric code is 0 and takes the default row.
int ErrorCodeNumber(const std::string& codeText);

// The code as the exit code reads it: the whole text as a decimal integer
// (an optional "+" or "-" first); false for anything else.
bool ParseWholeErrorCode(const std::string& codeText, int& value);

// What the product error table needs besides the message.
struct ProductErrorContext {
  int mode = 0;
  std::string productName;      // the current product's name
  std::string installLocation;  // the configured install location
  std::string environment;      // the configured environment
};

// "launchSelfError" (`useMessage`) and "genericError" (the message's data
// ignored: no code and no Retry).
ErrorScreen ChooseInitError(const ErrorData& data, bool useMessage);
// "thirdPartyInstallError": the outside installer's code as parameter and a
// Learn more button to the product's more-information address.
ErrorScreen ChooseThirdPartyError(const ErrorData& data, const std::string& moreInfoUrl);
// "zepInstallError": failures of the desktop application's install.
ErrorScreen ChooseZepInstallError(const ErrorData& data, int mode);
// "downloadPackageError": failures of the customised-package download.
ErrorScreen ChooseDownloadPackageError(const ErrorData& data);
// "nxCheckForUpdateError" and "nxLaunchError".
ErrorScreen ChooseCheckForUpdateError(const ErrorData& data);
ErrorScreen ChooseLaunchError(const ErrorData& data);
// "conflictingProcessRunning": the programs to close, one per line.
ErrorScreen ChooseConflictingProcessError(const ErrorData& data, int mode);
// "nxInstallError" and "nxUninstallError": the product error table.
ErrorScreen ChooseProductError(const ErrorData& data, const ProductErrorContext& context);

// The failure title of a mode: "UpdateFailedTitle", "UninstallationFailedTitle"
// or "InstallationFailedTitle".
std::string ModeFailureTitle(int mode);

// The analytics error type of a product error code in a mode.
std::string AnalyticsErrorType(const std::string& codeText, int mode);

// The warning key of an install-location code of the folder chooser ("1" to
// "7"); empty for any other code.
std::string InstallLocationWarningKey(const std::string& code);
inline constexpr const char* kInvalidPathTitleKey = "ProductInstallationTitleInvalidPath";
// The warning of Show in folder when nothing on the desktop showed the
// downloaded package; the page adds the folder's path.
inline constexpr const char* kFolderNotShownTitleKey = "FolderNotShownTitle";
inline constexpr const char* kFolderNotShownTextKey = "FolderNotShownText";
// The warning of a close request while an uninstall runs (it cannot stop):
// the window closes when the removal has finished.
inline constexpr const char* kRemovalRunsTitleKey = "UninstallRunningTitle";
inline constexpr const char* kRemovalRunsTextKey = "UninstallRunningText";

// Every dictionary key that the tables above can choose (titles, texts and
// warnings), sorted, without duplicates.
std::vector<std::string> ErrorTableDictionaryKeys();

}  // namespace velna::ui
