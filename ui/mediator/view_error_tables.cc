/*
 * Turns an error message of the workflow into a value that says what the window shows: an error
 * page, an alert, a no-network or proxy screen, or a skipped product. A caller runs ReadErrorData
 * on the message text and passes the result to the Choose function of that message kind. Where the
 * code matters, that function first tests the codes that have a screen of their own and then scans
 * a constant table. ModeKeys settles the wording of a row for the mode. ErrorTableDictionaryKeys
 * walks the same tables, so a new row is listed without further work.
 */
#include "ui/mediator/view_error_tables.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_parser.h"

namespace velna::ui {
namespace {

// Only these two modes have wording of their own. Any other number, such as 0, 4 or 5, falls
// through to the `other` text, so install is the default rather than a tested value.
constexpr int kModeUninstall = 1;
constexpr int kModeUpdate = 2;

// A key that may differ in the update mode (2) and the uninstall mode (1);
// a missing variant uses `other`.
struct ModeKeys {
  // Must not be null: For builds a std::string from it whenever the wanted variant is missing. The
  // two fields below may be null, which is why a row can name one key and stop.
  const char* other;
  const char* update = nullptr;
  const char* uninstall = nullptr;

  // A missing variant does not borrow the other one. With {"ZEPInstallAdminError",
  // "ZEPInstallAdminErrorUpdate"}, mode 2 gives the update key, while modes 0 and 1 both give
  // "ZEPInstallAdminError".
  std::string For(int mode) const {
    if (mode == kModeUpdate && update != nullptr) return update;
    if (mode == kModeUninstall && uninstall != nullptr) return uninstall;
    return other;
  }
};

// For choices that stand outside a table. The order of the arguments is other, update, uninstall,
// which is not the numeric order of the modes (uninstall is 1, update is 2).
std::string ByMode(int mode, const char* other, const char* update, const char* uninstall) {
  return ModeKeys{other, update, uninstall}.For(mode);
}

bool HasCode(const std::vector<int>& codes, int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// ---- desktop application install ("zepInstallError") ----

struct ZepRow {
  // The codes that share this row. The search stops at the first row that holds the code, so a
  // code entered in two rows would only ever reach the earlier one.
  std::vector<int> codes;
  ModeKeys errorType;
};

// clang-format off
const ZepRow kZepRows[] = {
    {{21}, {"InitErrorIncompatibleOS"}},
    {{22}, {"InitErrorCaseSensitiveVolume"}},
    {{23}, {"ZEPInstallErrorDiskSpace"}},
    {{24}, {"ZEPInstallAdminError", "ZEPInstallAdminErrorUpdate"}},
    {{41, 42, 45, 46, 47, 48, 49},
     {"ZEPInstallFileAccessErrorInstall", "ZEPInstallFileAccessErrorUpdate"}},
    {{43}, {"ZEPInstallFileCopyErrorInstall", "ZEPInstallFileCopyErrorUpdate"}},
    {{44}, {"ZEPInstallFileCreateErrorInstall", "ZEPInstallFileCreateErrorUpdate"}},
    {{71}, {"InitErrorNetworkPath"}},
    {{81},
     {"InitErrorAnotherInstallerRunning", "InitErrorAnotherInstallerRunningUpdate",
      "InitErrorAnotherInstallerRunningUninstall"}},
    {{82, 83}, {"ZEPInstallWaitOrCloseOtherInstances", "ZEPInstallWaitOrCloseOtherInstancesUpdate"}},
    {{84, 85},
     {"ZEPInstallWaitOrCloseOtherInstancesNotifier",
      "ZEPInstallWaitOrCloseOtherInstancesNotifierUpdate"}},
    {{86}, {"ZEPInstallWaitOrCloseOtherInstancesZEPC"}},
    {{87}, {"ZEPInstallAnotherMSIRunning", "ZEPInstallAnotherMSIRunningUpdate"}},
    {{88}, {"ZEPInstallVelnaDetecPluginLoaded"}},
    // The installer's own: no semaphore set can be made for a lock (the
    // machine's table of sets is full); no other installation runs.
    {{89}, {"InitErrorLockTableFull"}},
    {{201, 210, 211, 213}, {"ZEPInstallErrorDownloadError"}},
    {{204}, {"ZEPInstallFileAccessError"}},
    {{207}, {"ZEPInstallDownloadServerErr"}},
    {{208}, {"ZEPInstallDownloadDiskSpaceErr"}},
    {{209}, {"ZEPInstallDownloadPermisionErr"}},
    {{212}, {"ZEPInstallDownloadResumableErr"}},
};
// clang-format on
constexpr const char* kZepDefault = "InitErrorGeneric";
// Has no row in kZepRows and is tested before the table. Code numbers belong to their own table:
// 206 means no network here, but in kProductRows it is the system requirement row.
constexpr int kZepNoNetwork = 206;
// The same code also has a row in kZepRows. That row is reached only when the error is not
// resumable, because the proxy test comes first.
constexpr int kZepProxy = 212;  // only when resumable

// ---- customised-package download ("downloadPackageError") ----

struct PackageRow {
  // Unlike the other code tables, one row holds one code. The search does not stop at a match, so
  // if a code were listed twice the later row would win.
  int code;
  const char* errorType;
  const char* errorTitle;
};

// clang-format off
const PackageRow kPackageRows[] = {
    {113, "PackageDownloadGenericHTTPError", "DownloadFailedTitle"},
    {116, "PackageDownloadInvalidFile", "DownloadFailedTitle"},
    {119, "PackageDownloadServerNotResponsingError", "PackageDownloadServerNotResponsingTitle"},
    {120, "PackageDownloadDiskSpaceError", "PackageDownloadDiskSpaceTitle"},
    {121, "PackageDownloadWritePermissionError", "PackageDownloadWritePermissionTitle"},
    {125, "PackageDownloadInvalidURLError", "DownloadFailedTitle"},
};
// clang-format on
const PackageRow kPackageDefault = {0, "PackageDownloadGenericHTTPError",
                                    "DownloadFailedTitle"};
// Tested before the rows. Were the test dropped, 118 would fall to kPackageDefault and show the
// generic HTTP error with a Retry button.
constexpr int kPackageNoNetwork = 118;

// ---- product errors ("nxInstallError", "nxUninstallError") ----

enum class Button { kNone, kRetryWhenResumable };
// Selects what fills the page's errorParam: nothing, the product name from the context, or the
// drive name from the message. The value itself differs from call to call, so a row can only name
// its source.
enum class Param { kEmpty, kProductName, kDriveName };
// kMode takes the title from ModeFailureTitle, kKey takes the row's own titleKey, and kEmpty
// leaves the title empty.
enum class Title { kEmpty, kMode, kKey };

// One row of the product table. Its fields replace the defaults that ChooseProductError puts into
// the page, so a row has to state each choice, including the empty ones.
struct ProductRow {
  std::vector<int> codes;
  ModeKeys errorType;
  Button button;
  Param param;
  Title title;
  // Must be set when title is Title::kKey, since a std::string is then built from it, and is null
  // in the other rows. ErrorTableDictionaryKeys lists any titleKey that is not null, whatever
  // `title` says.
  const char* titleKey;  // Title::kKey
  bool link;             // the message's moreInfoLink
};

// clang-format off
const ProductRow kProductRows[] = {
    {{104, 107, 115, 116, 117, 126, 128, 139, 143},
     {"ProductInstallationInvalidFile", "ProductUpdateInvalidFile"},
     Button::kNone, Param::kEmpty, Title::kMode, nullptr, false},
    {{105},
     {"ProductInstallationInvalidFile", "ProductUpdateInvalidFile",
      "ProductUninstallationInvalidFile"},
     Button::kNone, Param::kProductName, Title::kEmpty, nullptr, false},
    {{108}, {"ProductInstallationmsiRunningErr"}, Button::kNone, Param::kEmpty, Title::kMode,
     nullptr, false},
    {{113, 122, 123, 125}, {"ProductInstallationgenericHTTPError"}, Button::kRetryWhenResumable,
     Param::kEmpty, Title::kKey, "ProductInstallationTitlegenericHTTPError", false},
    {{114}, {"ProductInstallationgenericExtractionErr", "ProductUpdategenericExtractionErr"},
     Button::kRetryWhenResumable, Param::kEmpty, Title::kEmpty, nullptr, false},
    {{119}, {"ProductInstallationnetworkUnavailableRetry"}, Button::kRetryWhenResumable,
     Param::kEmpty, Title::kKey, "ProductInstallationTitlegenericHTTPError", false},
    {{120, 203}, {"ProductInstallationdiskSpaceErr"}, Button::kRetryWhenResumable,
     Param::kDriveName, Title::kKey, "ProductInstallationTitlediskSpaceErr", false},
    {{121}, {"ProductInstallationwriteErrorNew"}, Button::kNone, Param::kEmpty, Title::kMode,
     nullptr, false},
    {{127}, {"ProductInstallationgenericExtractionErr", "ProductUpdategenericExtractionErr"},
     Button::kNone, Param::kEmpty, Title::kEmpty, nullptr, false},
    // The installer's own: the product catalog gives no version of the
    // product that a catalog install names by its base version (the catalog
    // offers none, could not be read, or the description lacks what the
    // choice needs). Nothing to retry: the page says what helps.
    {{134}, {"ProductInstallationNotInCatalog"}, Button::kNone, Param::kProductName,
     Title::kMode, nullptr, false},
    {{138}, {"ProductInstallationNoMemoryError", "ProductUpdateNoMemoryError"}, Button::kNone,
     Param::kEmpty, Title::kMode, nullptr, false},
    {{145}, {"ProductInstallationFileAlreadyExist"}, Button::kNone, Param::kEmpty, Title::kMode,
     nullptr, true},
    {{146}, {"ProductInstallationFileMoveError"}, Button::kNone, Param::kEmpty, Title::kMode,
     nullptr, true},
    {{147}, {"ProductInstallationFileCopyError"}, Button::kNone, Param::kEmpty, Title::kMode,
     nullptr, true},
    {{149}, {"ProductInstallationFolderDelError"}, Button::kNone, Param::kEmpty, Title::kMode,
     nullptr, true},
    {{150}, {"ProductInstallationFileDelError"}, Button::kNone, Param::kEmpty, Title::kMode,
     nullptr, true},
    {{151, 156}, {"ProductInstallationSymlinkCreateError", "ProductUpdateSymlinkCreateError"},
     Button::kNone, Param::kProductName, Title::kEmpty, nullptr, false},
    {{160}, {"ProductInstallationRegistryError"}, Button::kNone, Param::kEmpty, Title::kKey,
     "ProductInstallationTitleRegistryError", false},
    {{188}, {"ProductInstallationBuildNotSupprted"}, Button::kNone, Param::kEmpty, Title::kMode,
     nullptr, true},
    {{190}, {"ProductInstallationOSNotSupported"}, Button::kNone, Param::kEmpty, Title::kMode,
     nullptr, true},
    {{192},
     {"ProductInstallationHigherVersionAlreadyInstalled",
      "ProductUpdateHigherVersionAlreadyInstalled"},
     Button::kNone, Param::kEmpty, Title::kMode, nullptr, true},
    {{193}, {"ProductInstallationOSBitnessNotSupported", "ProductUpdateOSBitnessNotSupported"},
     Button::kNone, Param::kEmpty, Title::kMode, nullptr, true},
    {{194},
     {"ProductInstallationConflictWithOtherOSUser", "ProductUpdateConflictWithOtherOSUser"},
     Button::kNone, Param::kEmpty, Title::kMode, nullptr, true},
    {{202}, {"ProductInstallationpathUnavailableFatal"}, Button::kNone, Param::kEmpty,
     Title::kMode, nullptr, false},
    {{204}, {"ProductInstallationmaxPathErr", "ProductUpdatemaxPathErr"}, Button::kNone,
     Param::kEmpty, Title::kMode, nullptr, false},
    {{206}, {"ProductInstallationsystemReqErr", "ProductUpdatesystemReqErr"}, Button::kNone,
     Param::kProductName, Title::kMode, nullptr, false},
    {{207}, {"ProductInstallationbetaVersionErr"}, Button::kNone, Param::kProductName,
     Title::kMode, nullptr, false},
    {{208}, {"ProductInstallationSyncFailureError", "ProductUpdateSyncFailureError"},
     Button::kNone, Param::kProductName, Title::kMode, nullptr, false},
};
// clang-format on
const ModeKeys kProductInitialiseKeys = {"ProductInstallationInitializeFailed",
                                         "ProductUpdateInitializeFailed",
                                         "ProductUninstallationInitializeFailed"};

// The product codes that show an alert about the install location or disk.
enum class AlertParam { kEmpty, kDetail, kProductName };
// These rows are searched before kProductRows, so a code entered in both tables would show the
// alert and never the page.
struct AlertRow {
  std::vector<int> codes;
  const char* alertTitle;
  ModeKeys alertText;
  AlertParam param;
  bool link;
  // Passed on unchanged as AlertRequest::errorParamType. Code 133 carries 1; the other rows carry
  // 0, also 189, which otherwise has the same title and parameter source.
  int errorParamType;
};

// clang-format off
const AlertRow kAlertRows[] = {
    {{133}, "ProductInstallationTitlediskSpaceErr", {"ProductInstallationdiskSpaceErr3"},
     AlertParam::kDetail, true, 1},
    {{140}, "ProductInstallationTitleRegistryError",
     {"ProductInstallationaccessPermissionErrNew", "ProductUpdateaccessPermissionErrNew"},
     AlertParam::kProductName, false, 0},
    {{179, 181}, "ProductInstallationTitleInvalidPath", {"ProductInstallationNotFullPathError"},
     AlertParam::kEmpty, false, 0},
    {{189}, "ProductInstallationTitlediskSpaceErr", {"ProductInstallationdiskSpaceErr4"},
     AlertParam::kDetail, true, 0},
};
// clang-format on

constexpr int kProductNoNetwork = 118;
// Leads to the proxy screen whether or not the error is resumable, unlike kZepProxy, which needs a
// resumable error.
constexpr int kProductProxy = 124;
// Treated as a success: the outcome is kSkipProduct with a note for the log, and no page or alert
// is filled in.
constexpr int kProductSkipped = 130;
// Handled apart from kProductRows because its parameter has to be dug out of the detail text and
// its button is Continue, neither of which a row can express.
constexpr int kProductConflict = 131;
// Shown through its ordinary row in kProductRows. The constant serves only to attach a log note to
// that page afterwards.
constexpr int kProductBuildNotSupported = 188;
// Handled apart from the rows because its button and link depend on what the detail text holds,
// not on the code alone.
constexpr int kProductHardware = 195;

// ---- analytics error types ----

// clang-format off
const std::vector<int> kInstallErrorCodes = {
    102, 103, 104, 105, 106, 107, 108, 109, 110, 128, 132, 133, 136, 137, 138, 139, 140, 141,
    142, 143, 145, 146, 147, 149, 150, 151, 152, 156, 157, 160, 171, 176, 177, 178, 179, 180,
    181, 188, 189};
// Grouped for reporting, independent of the page shown. Code 116, for example, shows an
// invalid-file page with the ordinary failure title, yet is reported as a download error. The
// three lists share no code, so the order in which AnalyticsErrorType tests them does not affect
// the result.
const std::vector<int> kDownloadErrorCodes = {113, 115, 116, 117, 118, 119, 120,
                                                        121, 122, 123, 124, 125, 126};
const std::vector<int> kExtractionErrorCodes = {114, 127};

// ---- install-location warnings ----

struct WarningRow {
  // Kept as text, not as a number, so that only the exact spelling matches: "1" has a warning,
  // "01" has none.
  const char* code;
  const char* key;
};
// clang-format on
// clang-format off
const WarningRow kWarningRows[] = {
    {"1", "InstallLocationRootPathErr"},          {"2", "InstallLocationMaxPathErr"},
    {"3", "InstallLocationFlashPathErr"},         {"4", "InstallLocationNetworkPathErr"},
    {"5", "InstallLocationCaseSensitivePathErr"}, {"6", "InstallLocationLockedPathErr"},
    {"7", "InstallLocationGenericErr"},
};
// clang-format on

// ---- helpers ----

ErrorScreen Page(ErrorPageRequest page) {
  // `alert` and `note` keep their empty defaults. The request is taken by value and moved in, so a
  // caller can pass a braced list in the field order of ErrorPageRequest; changing that order
  // would silently shift the values of such lists.
  ErrorScreen screen;
  screen.kind = ErrorScreen::kErrorPage;
  screen.page = std::move(page);
  return screen;
}

// For outcomes that `kind` describes completely. Page and alert stay at their defaults and carry
// no message data, not even the error code.
ErrorScreen Plain(ErrorScreen::Kind kind) {
  ErrorScreen screen;
  screen.kind = kind;
  return screen;
}

std::string ConflictTitle(int mode) {
  return ByMode(mode, "ProductInstallationTitleConflict", "ProductUpdateTitleConflict",
                "ProductUnInstallationTitleConflict");
}

// The text of `query` in an XML text of its own; empty when it is not XML.
std::string ValueInDetail(const std::string& detail, const std::string& query) {
  // The detail arrives as XML that was escaped inside the message. Reading the message undoes that
  // escaping and leaves a text such as "<driveName>/srv</driveName>", which needs this second
  // parser to yield "/srv". A detail that is plain prose fails to parse and gives an empty value.
  std::string value;
  VORERaruz::XMLParser parser;
  if (detail.empty() || !parser.initWithXMLString(detail) ||
      !parser.stringValueForXQuery(query, value)) {
    // Covers a query that failed after it had written to `value`, so a failure cannot hand back a
    // partial text.
    value.clear();
  }
  return value;
}

ErrorScreen ChooseHardwareError(const ErrorData& data, const ProductErrorContext& context) {
  // Both values stay empty when the detail is missing or is not XML. The page is then still shown,
  // but without a description and without a button.
  std::string param;
  std::string learnMore;
  VORERaruz::XMLParser parser;
  if (!data.errorDetail.empty() && parser.initWithXMLString(data.errorDetail)) {
    if (!parser.stringValueForXQuery("//SystemRequirement/FailingDescription", param))
      param.clear();
    // Only these two exact spellings count as production. Any other environment, an empty one
    // included, selects the Stage address.
    const bool production =
        context.environment == "PROD" || context.environment == "PRODUCTION";
    const std::string query =
        std::string("//SystemRequirement/LearnMoreUrl/") + (production ? "Prod" : "Stage");
    // Description and link are read independently: a detail that has only FailingDescription still
    // gives the page its text.
    if (!parser.stringValueForXQuery(query, learnMore)) learnMore.clear();
  }
  // The button follows the link, so Learn more appears only when there is an address to open.
  return Page({"InitErrorIncompatibleHardware",
               learnMore.empty() ? kButtonNone : kButtonLearnMore, data.errorCode, param, "",
               learnMore, "", kErrorSourceProduct, true});
}

ErrorScreen ChooseProductAlert(const AlertRow& row, const ErrorData& data,
                               const ProductErrorContext& context) {
  ErrorScreen screen;
  screen.kind = ErrorScreen::kAlert;
  // A reference into `screen`, so the assignments below fill the value that is returned.
  AlertRequest& alert = screen.alert;
  alert.errorCode = data.errorCode;
  alert.alertTitle = row.alertTitle;
  alert.alertText = row.alertText.For(context.mode);
  alert.leftBtnText = "Quit";
  // Set whatever data.resumable says: an alert offers Retry even for a message marked as not
  // resumable, unlike the pages of kProductRows.
  alert.rightBtnText = "Retry";
  alert.installLocation = context.installLocation;
  alert.showAlertIcon = "true";
  // For AlertParam::kEmpty neither test holds and errorParam keeps its empty default. The detail
  // is passed on as it stands, without being parsed as XML.
  if (row.param == AlertParam::kDetail) alert.errorParam = data.errorDetail;
  if (row.param == AlertParam::kProductName) alert.errorParam = context.productName;
  // A link that comes with a row without `link` is dropped. Code 140 with a moreInfoLink, for
  // instance, shows none.
  if (row.link) alert.moreInfoLink = data.moreInfoLink;
  alert.errorSource = kErrorSourceProduct;
  alert.skipAllowed = true;
  alert.errorParamType = row.errorParamType;
  return screen;
}

}  // namespace

ErrorData ReadErrorData(const std::string& messageData) {
  ErrorData data;
  VORERaruz::XMLParser parser;
  // All values keep their defaults here: empty code, not resumable. The Choose functions take that
  // as an unlisted code, so a broken message still leads to a screen.
  if (messageData.empty() || !parser.initWithXMLString(messageData)) return data;
  // Makes a missing element look the same as an empty one, so callers need to test only for empty
  // text.
  auto read = [&parser](const char* query) {
    std::string value;
    if (!parser.stringValueForXQuery(query, value)) value.clear();
    return value;
  };
  // The path starts at the root, so an errorCode under another root element is not picked up.
  data.errorCode = read("/messageData/errorData/errorCode");
  // An exact comparison: "True", "1" or a missing element all mean not resumable, and so no Retry
  // on pages that depend on it.
  data.resumable = read("/messageData/errorData/isResumable") == "true";
  data.moreInfoLink = read("/messageData/errorData/moreInfoLink");
  data.errorDetail = read("/messageData/errorData/errorDetail");
  data.driveName = read("/messageData/errorData/errorDetail/driveName");
  // The install library hands its detail over as escaped text.
  if (data.driveName.empty()) data.driveName = ValueInDetail(data.errorDetail, "//driveName");
  if (!parser.stringValueListForXQuery("//errorData/conflictingProcesses/process",
                                       data.conflictingProcesses, nullptr)) {
    // A failed query leaves no partial list; ChooseConflictingProcessError then shows its page
    // with no program named.
    data.conflictingProcesses.clear();
  }
  return data;
}

int ErrorCodeNumber(const std::string& codeText) {
  // No table lists code 0, so the 0 that stands for unreadable text reaches the default choice of
  // each function. ParseWholeErrorCode is the one to use when unreadable text must be told apart
  // from a real number.
  return StringUtils::NativeStringToInt(codeText);
}

bool ParseWholeErrorCode(const std::string& codeText, int& value) {
  const char* begin = codeText.data();
  const char* end = begin + codeText.size();
  // std::from_chars accepts a minus sign but not a plus, so a plus is stepped over first. The test
  // for an empty text has to come before the character is read.
  if (begin != end && *begin == '+') ++begin;
  auto [last, error] = std::from_chars(begin, end, value);
  // `last == end` rejects trailing characters: "12x" stops at the x and returns false. A number
  // too large for int sets `error`. Callers must look at the result before using `value`, since
  // "12x" has already stored 12 there, while an empty or overflowing text leaves it as it was.
  return error == std::errc() && last == end && begin != end;
}

std::string ModeFailureTitle(int mode) {
  return ByMode(mode, "InstallationFailedTitle", "UpdateFailedTitle",
                "UninstallationFailedTitle");
}

ErrorScreen ChooseInitError(const ErrorData& data, bool useMessage) {
  const ErrorData none;
  const ErrorData& used = useMessage ? data : none;
  return Page({"InitErrorGeneric", used.resumable ? kButtonRetry : kButtonNone, used.errorCode,
               "", "", "", "", kErrorSourceShownAgain, false});
}

ErrorScreen ChooseThirdPartyError(const ErrorData& data, const std::string& moreInfoUrl) {
  // The code goes into errorParam and errorCode stays empty, because the number belongs to the
  // outside installer and not to these tables. The resumable flag plays no part.
  return Page({"ThirdPartyProductInstallationGenericError", kButtonLearnMore, "",
               data.errorCode, "", moreInfoUrl, "", kErrorSourceProduct, true});
}

ErrorScreen ChooseZepInstallError(const ErrorData& data, int mode) {
  // The number only steers the choice. The page receives the original text, so "abc" is shown as
  // "abc" and not as 0.
  const int code = ErrorCodeNumber(data.errorCode);
  if (code == kZepNoNetwork) return Plain(ErrorScreen::kNoNetwork);
  // A code 212 that is not resumable goes on to the table and shows
  // "ZEPInstallDownloadResumableErr".
  if (code == kZepProxy && data.resumable) return Plain(ErrorScreen::kProxyAlert);
  std::string errorType = kZepDefault;
  for (const ZepRow& row : kZepRows) {
    if (HasCode(row.codes, code)) {
      errorType = row.errorType.For(mode);
      break;
    }
  }
  // Title and button depend on the same flag, so a "Retry" title never appears without a Retry
  // button. In mode 2, code 24 gives "RetryUpdatingTitle" when resumable and "UpdateFailedTitle"
  // when not.
  const std::string title = data.resumable
                                ? ByMode(mode, "RetryInstallationTitle", "RetryUpdatingTitle",
                                         "RetryUninstallationTitle")
                                : ModeFailureTitle(mode);
  return Page({errorType, data.resumable ? kButtonRetry : kButtonNone, data.errorCode, "",
               title, "", "", kErrorSourceDesktopApplication, false});
}

ErrorScreen ChooseDownloadPackageError(const ErrorData& data) {
  const int code = ErrorCodeNumber(data.errorCode);
  if (code == kPackageNoNetwork) return Plain(ErrorScreen::kNoNetwork);
  // Starts at the default, so an unlisted code needs no separate branch: 117 shows the same texts
  // as 113. The pointer refers to constant tables and stays valid.
  const PackageRow* chosen = &kPackageDefault;
  for (const PackageRow& row : kPackageRows) {
    if (row.code == code) chosen = &row;
  }
  // Retry is offered whatever data.resumable says, and a moreInfoLink in the message is not passed
  // on.
  return Page({chosen->errorType, kButtonRetry, data.errorCode, "", chosen->errorTitle, "", "",
               kErrorSourcePackageDownload, false});
}

ErrorScreen ChooseCheckForUpdateError(const ErrorData& data) {
  // Needs no table, as the code does not change the wording; it is only shown. The page keeps the
  // message's link and cannot be skipped.
  return Page({"CheckForUpdateFailed", data.resumable ? kButtonRetry : kButtonNone,
               data.errorCode, "", "CheckForUpdateFailedTitle", data.moreInfoLink, "",
               kErrorSourceProduct, false});
}

// A launch fails after the work: a suite never skips it on its own, or the
// user would not learn why nothing started.
ErrorScreen ChooseLaunchError(const ErrorData& data) {
  // The last argument, skipAllowed, is what holds the rule above; the product pages of
  // ChooseProductError pass true there.
  return Page({"NXLaunchFailed", data.resumable ? kButtonRetry : kButtonNone, data.errorCode,
               "", "NXLaunchFailedTitle", data.moreInfoLink, "", kErrorSourceProduct, false});
}

ErrorScreen ChooseConflictingProcessError(const ErrorData& data, int mode) {
  // Each name is put on its own line: A and B give "<br>- A<br>- B<br>". With no names the text is
  // just "<br>".
  std::string list;
  for (const std::string& process : data.conflictingProcesses) list += "<br>- " + process;
  list += "<br>";
  // The code is a fixed "131", the number that ChooseProductError uses for the same page, so this
  // message needs no errorCode. Unlike that page, this one may not be skipped.
  return Page({"ProductInstallationconflictingProcessErr", kButtonContinue, "131", list,
               ConflictTitle(mode), "", "true", kErrorSourceProduct, false});
}

ErrorScreen ChooseProductError(const ErrorData& data, const ProductErrorContext& context) {
  const int code = ErrorCodeNumber(data.errorCode);
  const int mode = context.mode;
  if (code == kProductNoNetwork) return Plain(ErrorScreen::kNoNetwork);
  if (code == kProductProxy) return Plain(ErrorScreen::kProxyAlert);
  if (code == kProductSkipped) {
    ErrorScreen screen = Plain(ErrorScreen::kSkipProduct);
    screen.note = "Considering Error 130 as success.";
    // Replaces the default level of 10, which the note for code 188 uses.
    screen.noteLevel = 20;
    return screen;
  }
  for (const AlertRow& row : kAlertRows) {
    if (HasCode(row.codes, code)) return ChooseProductAlert(row, data, context);
  }
  if (code == kProductConflict) {
    // Here the programs come from the detail text and not from data.conflictingProcesses. An
    // unreadable detail leaves the parameter empty but still shows the page.
    return Page({"ProductInstallationconflictingProcessErr", kButtonContinue, data.errorCode,
                 ValueInDetail(data.errorDetail, "//conflictingProcess"), ConflictTitle(mode),
                 "", "true", kErrorSourceProduct, true});
  }
  if (code == kProductHardware) return ChooseHardwareError(data, context);

  // The page for a code that no row lists, such as 106: the "InitializeFailed" wording of the
  // mode, the product name, no title, no button and no link. A matching row below overwrites what
  // differs.
  ErrorPageRequest page{kProductInitialiseKeys.For(mode),
                        kButtonNone,
                        data.errorCode,
                        context.productName,
                        "",
                        "",
                        "",
                        kErrorSourceProduct,
                        true};
  ErrorScreen screen;
  for (const ProductRow& row : kProductRows) {
    if (!HasCode(row.codes, code)) continue;
    // From here the row replaces the defaults. Type, button, parameter and title are all assigned,
    // so that the product name set above does not stay on a page whose row asks for an empty
    // parameter.
    page.errorType = row.errorType.For(mode);
    // Both conditions are needed for Retry: the row must allow it and the message must be
    // resumable. Code 143 stays without a button even when resumable, while 113 gets one.
    page.buttonKind = row.button == Button::kRetryWhenResumable && data.resumable ? kButtonRetry
                                                                                  : kButtonNone;
    page.errorParam = row.param == Param::kProductName ? context.productName
                      : row.param == Param::kDriveName ? data.driveName
                                                       : std::string();
    page.errorTitle = row.title == Title::kMode  ? ModeFailureTitle(mode)
                      : row.title == Title::kKey ? std::string(row.titleKey)
                                                 : std::string();
    // The link is still empty at this point, so a row without `link` needs no assignment.
    if (row.link) page.moreInfoLink = data.moreInfoLink;
    break;
  }
  // `kind` is not set because ErrorScreen starts out as kErrorPage. `page` must not be read after
  // the move.
  screen.page = std::move(page);
  // Adds a line for the log only; the page chosen from the row for 188 stays as it is.
  if (code == kProductBuildNotSupported) {
    screen.note =
        "The version of the ZEP/PLX installed is not compatible with the installer. Install "
        "the "
        "appropriate version of ZEP/PLX and try again.";
    screen.noteLevel = 10;
  }
  return screen;
}

std::string AnalyticsErrorType(const std::string& codeText, int mode) {
  const int code = ErrorCodeNumber(codeText);
  if (HasCode(kInstallErrorCodes, code)) {
    // Modes 0, 4 and 5 are named one by one, so a mode outside 0, 1, 2, 4 and 5 gives an empty
    // type, not an install error. The mode matters only for the codes of kInstallErrorCodes.
    if (mode == 0 || mode == 4 || mode == 5) return "InstallationError";
    if (mode == kModeUninstall) return "UninstallError";
    if (mode == kModeUpdate) return "UpdateError";
    return "";
  }
  if (HasCode(kDownloadErrorCodes, code)) return "DownloadError";
  if (HasCode(kExtractionErrorCodes, code)) return "ExtractionError";
  // Also the result for codes that have a page but stand in none of the lists: 190 has a row in
  // kProductRows and is still reported as generic.
  return "GenericError";
}

std::string InstallLocationWarningKey(const std::string& code) {
  for (const WarningRow& row : kWarningRows) {
    // Compares the contents of the texts, so a code with a space after it does not match.
    if (code == row.code) return row.key;
  }
  return "";
}

std::vector<std::string> ErrorTableDictionaryKeys() {
  // The set sorts the keys and drops repeats, which do occur: kZepDefault and "InitErrorGeneric"
  // are the same text. The keys listed here are written directly in the functions or the header,
  // so a new key of that sort has to be added by hand.
  std::set<std::string> keys = {kZepDefault,
                                kInvalidPathTitleKey,
                                kFolderNotShownTitleKey,
                                kFolderNotShownTextKey,
                                kRemovalRunsTitleKey,
                                kRemovalRunsTextKey,
                                "InitErrorGeneric",
                                "InitErrorIncompatibleHardware",
                                "ThirdPartyProductInstallationGenericError",
                                "CheckForUpdateFailed",
                                "CheckForUpdateFailedTitle",
                                "NXLaunchFailed",
                                "NXLaunchFailedTitle",
                                "ProductInstallationconflictingProcessErr",
                                kPackageDefault.errorType,
                                kPackageDefault.errorTitle};
  // Three modes are enough, because ModeKeys and ByMode treat any other number like 0.
  const int modes[] = {0, kModeUninstall, kModeUpdate};
  for (int mode : modes) {
    keys.insert(ModeFailureTitle(mode));
    keys.insert(ConflictTitle(mode));
    keys.insert(kProductInitialiseKeys.For(mode));
    keys.insert(ByMode(mode, "RetryInstallationTitle", "RetryUpdatingTitle",
                       "RetryUninstallationTitle"));
    for (const ZepRow& row : kZepRows) keys.insert(row.errorType.For(mode));
    for (const ProductRow& row : kProductRows) keys.insert(row.errorType.For(mode));
    for (const AlertRow& row : kAlertRows) keys.insert(row.alertText.For(mode));
  }
  for (const ProductRow& row : kProductRows) {
    // Most rows have no title of their own, and a std::string cannot be built from null.
    if (row.titleKey != nullptr) keys.insert(row.titleKey);
  }
  for (const AlertRow& row : kAlertRows) keys.insert(row.alertTitle);
  for (const PackageRow& row : kPackageRows) {
    keys.insert(row.errorType);
    keys.insert(row.errorTitle);
  }
  for (const WarningRow& row : kWarningRows) keys.insert(row.key);
  return {keys.begin(), keys.end()};
}

}  // namespace velna::ui
