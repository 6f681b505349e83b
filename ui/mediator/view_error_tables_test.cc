/*
 * Checks the error tables from message text to chosen screen: helpers build a messageData text,
 * ReadErrorData parses it, and the Choose function's result is compared with a full request, so a
 * wrong value in any field shows. Most tests run through a list of cases and name the current one
 * with SCOPED_TRACE. One test sweeps a range of codes, modes and resumable flags for rules that
 * hold on product pages. The last two compare the key list of the tables with the shipped
 * dictionaries and with the list the page tests use, so they need the web source folder.
 */
#include "ui/mediator/view_error_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/files/file_utils.h"
#include "startup/config/json_helpers.h"
#include "testing/test_bytes.h"
#include "ui/mediator/view_page_data.h"

namespace velna::ui {

// GoogleTest calls this to print a request when a comparison fails. It finds the function through
// the namespace of the argument's type, so it has to stand in velna::ui itself; inside the unnamed
// namespace below it would be passed over and the failure would show raw bytes.
void PrintTo(const ErrorPageRequest& p, std::ostream* os) {
  *os << "{" << p.errorType << ", button " << p.buttonKind << ", code '" << p.errorCode
      << "', param '" << p.errorParam << "', title '" << p.errorTitle << "', link '"
      << p.moreInfoLink << "', append '" << p.appendParamsAtEnd << "', source " << p.errorSource
      << ", skip " << p.skipAllowed << "}";
}

// Prints the fields that operator== compares. A field added to AlertRequest should be added here
// too, or two requests that differ only in it would look alike in a failure.
void PrintTo(const AlertRequest& a, std::ostream* os) {
  *os << "{" << a.errorCode << ", " << a.alertTitle << ", " << a.alertText << ", "
      << a.leftBtnText << "/" << a.rightBtnText << ", at '" << a.installLocation << "', icon "
      << a.showAlertIcon << ", param '" << a.errorParam << "', link '" << a.moreInfoLink
      << "', source " << a.errorSource << ", skip " << a.skipAllowed << ", type "
      << a.errorParamType << "}";
}

namespace {

// `code` and `extra` go into the XML unescaped, so `extra` can hold whole elements, which become
// children of errorData next to the code. An empty code gives an empty element, not a missing one.
std::string Message(const std::string& code, bool resumable, const std::string& extra = "") {
  return "<messageData><errorData><errorCode>" + code + "</errorCode><isResumable>" +
         (resumable ? "true" : "false") + "</isResumable>" + extra +
         "</errorData></messageData>";
}

// Escapes the inner XML once, so the first parse yields it as the text of errorDetail and a second
// parse is needed to read it. A test that wants real child elements writes errorDetail by hand
// instead.
std::string Detail(const std::string& xml) {
  return "<errorDetail>" + velna::testing::EscapeXmlText(xml) + "</errorDetail>";
}

const char kLink[] = "<moreInfoLink>https://help.velna.test/kb/1</moreInfoLink>";
// Must stay equal to the text inside kLink, since the tests expect exactly this value after
// parsing.
const char kLinkUrl[] = "https://help.velna.test/kb/1";

// The conflicting-process detail of a product error, as the install
// manager writes it.
const char kConflictDetail[] =
    "<conflictingProcesses><conflictingProcess>Velna Draw &lt;b&gt;</conflictingProcess>"
    "<conflictingProcess>velna-sync</conflictingProcess></conflictingProcesses>";

// The system requirement that failed, with both learn-more addresses.
const char kHardwareDetail[] =
    "<SystemRequirement><FailingDescription>GPU with 4 GB</FailingDescription>"
    "<LearnMoreUrl><Prod>https://help.velna.test/req</Prod>"
    "<Stage>https://help-stage.velna.test/req</Stage></LearnMoreUrl></SystemRequirement>";

// Fixes the two values that the pages of ChooseProductError share: the product as source, and
// skipping allowed. Tests of pages that may not be skipped build their ErrorPageRequest in full.
ErrorPageRequest ProductPage(const std::string& type, int button, const std::string& code,
                             const std::string& param, const std::string& title,
                             const std::string& link = "", const std::string& append = "") {
  return {type, button, code, param, title, link, append, kErrorSourceProduct, true};
}

struct ProductCase {
  std::string code;
  int mode;
  bool resumable;
  // Placed inside errorData after the code and the flag: a link, a detail, or nothing.
  std::string extra;  // more errorData children
  std::string environment;
  ErrorScreen::Kind kind;
  // Compared only when `kind` is kErrorPage; the cases for the other kinds leave it as {}.
  ErrorPageRequest page;  // kErrorPage
};

// Covers the rows of the product table by example, together with the codes handled outside it: 131
// and 195 with good and bad details, and the no-network, proxy and skip codes.
TEST(ViewErrorTablesTest, ProductErrorPages) {
  const std::string name = "Velna Draw";
  // Several cases come in pairs that differ in one input. Code 113 has a button only when
  // resumable; 116 in mode 1 keeps the install wording but takes the uninstall title, because its
  // row has no uninstall key; 106 has no row and drops the link it was given. Modes 4 and 5 must
  // behave like mode 0. The button numbers 0 to 3 are none, Retry, Continue and Learn more.
  const ProductCase cases[] = {
      {"116", 2, false, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductUpdateInvalidFile", 0, "116", "", "UpdateFailedTitle")},
      {"116", 1, false, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationInvalidFile", 0, "116", "",
                   "UninstallationFailedTitle")},
      {"143", 0, true, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationInvalidFile", 0, "143", "", "InstallationFailedTitle")},
      {"105", 1, false, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductUninstallationInvalidFile", 0, "105", name, "")},
      {"105", 2, false, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductUpdateInvalidFile", 0, "105", name, "")},
      {"108", 4, true, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationmsiRunningErr", 0, "108", "",
                   "InstallationFailedTitle")},
      {"113", 0, true, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationgenericHTTPError", 1, "113", "",
                   "ProductInstallationTitlegenericHTTPError")},
      {"113", 0, false, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationgenericHTTPError", 0, "113", "",
                   "ProductInstallationTitlegenericHTTPError")},
      {"114", 2, true, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductUpdategenericExtractionErr", 1, "114", "", "")},
      {"119", 0, true, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationnetworkUnavailableRetry", 1, "119", "",
                   "ProductInstallationTitlegenericHTTPError")},
      {"120", 0, true, "<errorDetail><driveName>/opt</driveName></errorDetail>", "PROD",
       ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationdiskSpaceErr", 1, "120", "/opt",
                   "ProductInstallationTitlediskSpaceErr")},
      {"203", 2, false, "<errorDetail><driveName>/opt</driveName></errorDetail>", "PROD",
       ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationdiskSpaceErr", 0, "203", "/opt",
                   "ProductInstallationTitlediskSpaceErr")},
      // The install library's detail arrives as escaped text.
      {"120", 0, true, Detail("<driveName>/srv</driveName>"), "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationdiskSpaceErr", 1, "120", "/srv",
                   "ProductInstallationTitlediskSpaceErr")},
      {"121", 1, false, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationwriteErrorNew", 0, "121", "",
                   "UninstallationFailedTitle")},
      {"127", 2, true, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductUpdategenericExtractionErr", 0, "127", "", "")},
      {"134", 5, false, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationNotInCatalog", 0, "134", name,
                   "InstallationFailedTitle")},
      {"138", 2, false, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductUpdateNoMemoryError", 0, "138", "", "UpdateFailedTitle")},
      {"145", 0, false, kLink, "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationFileAlreadyExist", 0, "145", "",
                   "InstallationFailedTitle", kLinkUrl)},
      {"150", 0, false, kLink, "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationFileDelError", 0, "150", "", "InstallationFailedTitle",
                   kLinkUrl)},
      {"156", 2, false, kLink, "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductUpdateSymlinkCreateError", 0, "156", name, "")},
      {"160", 1, false, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationRegistryError", 0, "160", "",
                   "ProductInstallationTitleRegistryError")},
      {"188", 0, false, kLink, "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationBuildNotSupprted", 0, "188", "",
                   "InstallationFailedTitle", kLinkUrl)},
      {"192", 2, false, kLink, "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductUpdateHigherVersionAlreadyInstalled", 0, "192", "",
                   "UpdateFailedTitle", kLinkUrl)},
      {"204", 2, false, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductUpdatemaxPathErr", 0, "204", "", "UpdateFailedTitle")},
      {"206", 0, false, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationsystemReqErr", 0, "206", name,
                   "InstallationFailedTitle")},
      {"207", 2, false, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationbetaVersionErr", 0, "207", name, "UpdateFailedTitle")},
      {"208", 2, false, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductUpdateSyncFailureError", 0, "208", name, "UpdateFailedTitle")},
      {"106", 2, true, kLink, "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductUpdateInitializeFailed", 0, "106", name, "")},
      {"106", 1, false, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductUninstallationInitializeFailed", 0, "106", name, "")},
      {"", 0, true, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationInitializeFailed", 0, "", name, "")},
      {"abc", 4, true, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationInitializeFailed", 0, "abc", name, "")},
      {"131", 0, true, Detail(kConflictDetail), "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationconflictingProcessErr", 2, "131", "Velna Draw <b>",
                   "ProductInstallationTitleConflict", "", "true")},
      {"131", 2, false, "<errorDetail>not xml</errorDetail>", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationconflictingProcessErr", 2, "131", "",
                   "ProductUpdateTitleConflict", "", "true")},
      {"131", 1, false, "", "PROD", ErrorScreen::kErrorPage,
       ProductPage("ProductInstallationconflictingProcessErr", 2, "131", "",
                   "ProductUnInstallationTitleConflict", "", "true")},
      {"195", 0, false, Detail(kHardwareDetail), "PRODUCTION", ErrorScreen::kErrorPage,
       ProductPage("InitErrorIncompatibleHardware", 3, "195", "GPU with 4 GB", "",
                   "https://help.velna.test/req")},
      {"195", 0, false, Detail(kHardwareDetail), "STAGE", ErrorScreen::kErrorPage,
       ProductPage("InitErrorIncompatibleHardware", 3, "195", "GPU with 4 GB", "",
                   "https://help-stage.velna.test/req")},
      {"195", 0, false,
       Detail("<SystemRequirement><FailingDescription>RAM</FailingDescription>"
              "</SystemRequirement>"),
       "PROD", ErrorScreen::kErrorPage,
       ProductPage("InitErrorIncompatibleHardware", 0, "195", "RAM", "")},
      {"195", 0, false, "<errorDetail>&lt;broken</errorDetail>", "PROD",
       ErrorScreen::kErrorPage, ProductPage("InitErrorIncompatibleHardware", 0, "195", "", "")},
      {"118", 0, true, "", "PROD", ErrorScreen::kNoNetwork, {}},
      {"124", 2, false, "", "PROD", ErrorScreen::kProxyAlert, {}},
      {"130", 4, false, "", "PROD", ErrorScreen::kSkipProduct, {}},
  };
  for (const ProductCase& c : cases) {
    // Names the case in any failure below, as the loop itself gives no hint which entry was
    // running.
    SCOPED_TRACE("code '" + c.code + "' mode " + std::to_string(c.mode) + " " + c.environment);
    const ErrorData data = ReadErrorData(Message(c.code, c.resumable, c.extra));
    // The context is a braced list in the field order of ProductErrorContext: mode, product name,
    // install location, environment.
    const ErrorScreen screen =
        ChooseProductError(data, {c.mode, name, "/opt/Velna", c.environment});
    // An ASSERT ends the whole test, so the cases after a wrong kind are not run. Comparing the
    // page would say little once the kind is wrong.
    ASSERT_EQ(c.kind, screen.kind);
    if (c.kind == ErrorScreen::kErrorPage) {
      EXPECT_EQ(c.page, screen.page);
    }
  }
}

// The empty context {} means mode 0 with empty texts, which is enough because the notes do not
// depend on it.
TEST(ViewErrorTablesTest, ProductErrorNotes) {
  EXPECT_EQ("Considering Error 130 as success.",
            ChooseProductError(ReadErrorData(Message("130", false)), {}).note);
  const ErrorScreen build = ChooseProductError(ReadErrorData(Message("188", false)), {});
  // Looks for a part of the sentence only, so the rest of the note may be reworded without
  // breaking the test.
  EXPECT_NE(std::string::npos, build.note.find("ZEP/PLX installed is not compatible"));
  EXPECT_EQ(10, build.noteLevel);
  // An ordinary code must leave the note empty, since an empty note is what tells the mediator to
  // log nothing.
  EXPECT_TRUE(ChooseProductError(ReadErrorData(Message("116", false)), {}).note.empty());
}

// Checks the codes of kAlertRows, which must give an alert and not a page.
TEST(ViewErrorTablesTest, ProductAlerts) {
  // Plain prose rather than XML: the alert has to pass the detail through word for word.
  const std::string detail = "<errorDetail>/opt/Velna needs 2 GB</errorDetail>";
  struct Case {
    std::string code;
    int mode;
    std::string extra;
    AlertRequest alert;
  };
  // Fills in the values that are the same in each alert: the Quit and Retry buttons, the install
  // location, the icon, the source and the permission to skip. Only the arguments vary between the
  // cases.
  auto alert = [](std::string code, std::string title, std::string text, std::string param,
                  std::string link, int type) {
    return AlertRequest{code,         title,  text,  "Quit", "Retry",
                        "/opt/Velna", "true", param, link,   kErrorSourceProduct,
                        true,         type};
  };
  // Codes 140 and 179 are given a link and must drop it, while 133 and 189 keep theirs. Code 140
  // in mode 1 expects the install text, as its row has no uninstall variant. Codes 133 and 189
  // differ in the text key and in the last value, the parameter type.
  const Case cases[] = {
      {"133", 0, detail + kLink,
       alert("133", "ProductInstallationTitlediskSpaceErr", "ProductInstallationdiskSpaceErr3",
             "/opt/Velna needs 2 GB", kLinkUrl, 1)},
      {"140", 2, kLink,
       alert("140", "ProductInstallationTitleRegistryError",
             "ProductUpdateaccessPermissionErrNew", "Velna Draw", "", 0)},
      {"140", 1, "",
       alert("140", "ProductInstallationTitleRegistryError",
             "ProductInstallationaccessPermissionErrNew", "Velna Draw", "", 0)},
      {"179", 0, kLink,
       alert("179", "ProductInstallationTitleInvalidPath",
             "ProductInstallationNotFullPathError", "", "", 0)},
      {"181", 4, "",
       alert("181", "ProductInstallationTitleInvalidPath",
             "ProductInstallationNotFullPathError", "", "", 0)},
      {"189", 0, detail + kLink,
       alert("189", "ProductInstallationTitlediskSpaceErr", "ProductInstallationdiskSpaceErr4",
             "/opt/Velna needs 2 GB", kLinkUrl, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The messages are all marked as not resumable, yet the expected alerts hold "Retry", which
    // pins that the alert button does not depend on that flag.
    const ErrorScreen screen =
        ChooseProductError(ReadErrorData(Message(c.code, false, c.extra)),
                           {c.mode, "Velna Draw", "/opt/Velna", "PROD"});
    ASSERT_EQ(ErrorScreen::kAlert, screen.kind);
    EXPECT_EQ(c.alert, screen.alert);
  }
}

// Every code of the range, in every mode, resumable or not: a product page
// always reports the message's code as a product error that may be skipped,
// and offers Retry only for a resumable error of the retry rows.
TEST(ViewErrorTablesTest, ProductTableInvariants) {
  // Kept by hand and separate from the table on purpose of the check: it must name the codes whose
  // row has Button::kRetryWhenResumable, so a changed button in kProductRows fails here until this
  // list is changed as well.
  const std::vector<int> retryRows = {113, 114, 119, 120, 122, 123, 125, 203};
  for (int mode : {0, 1, 2, 4, 5}) {
    // Spans the codes of the product table, which run from 104 to 208, and unlisted numbers
    // between and around them. The unlisted ones exercise the default page.
    for (int code = 100; code <= 215; ++code) {
      for (bool resumable : {false, true}) {
        const std::string text = std::to_string(code);
        SCOPED_TRACE(text + " mode " + std::to_string(mode) + (resumable ? " resumable" : ""));
        const ErrorScreen screen = ChooseProductError(
            ReadErrorData(Message(text, resumable, kLink)), {mode, "N", "/opt", "PROD"});
        // Passes over the codes that show no page: 118, 124 and 130, and the alert codes 133, 140,
        // 179, 181 and 189.
        if (screen.kind != ErrorScreen::kErrorPage) continue;
        // The text must come through unchanged for the default page too, and also for 131 and 195,
        // which are built outside the rows.
        EXPECT_EQ(text, screen.page.errorCode);
        EXPECT_EQ(kErrorSourceProduct, screen.page.errorSource);
        EXPECT_TRUE(screen.page.skipAllowed);
        EXPECT_FALSE(screen.page.errorType.empty());
        const bool retryRow =
            std::find(retryRows.begin(), retryRows.end(), code) != retryRows.end();
        // An equality of two conditions, so it fails both when Retry is missing and when it
        // appears where it should not. The Continue button of 131 counts as no Retry.
        EXPECT_EQ(retryRow && resumable, screen.page.buttonKind == kButtonRetry);
      }
    }
  }
}

// Pages of the desktop application's install, where the title depends on both the mode and the
// resumable flag.
TEST(ViewErrorTablesTest, DesktopApplicationErrors) {
  struct Case {
    std::string code;
    int mode;
    bool resumable;
    ErrorScreen::Kind kind;
    std::string errorType;
    std::string title;
  };
  // Code 212 appears twice, as its screen depends on the flag, and 206 twice, as its screen does
  // not. Code 81 has wording for all three modes, whereas 87 in mode 1 must fall back to the
  // install key. Code 89 has a single wording, so only its title changes with the mode. Both 999
  // and an empty code must give the generic error.
  const Case cases[] = {
      {"24", 2, true, ErrorScreen::kErrorPage, "ZEPInstallAdminErrorUpdate",
       "RetryUpdatingTitle"},
      {"24", 0, false, ErrorScreen::kErrorPage, "ZEPInstallAdminError",
       "InstallationFailedTitle"},
      {"81", 1, false, ErrorScreen::kErrorPage, "InitErrorAnotherInstallerRunningUninstall",
       "UninstallationFailedTitle"},
      {"81", 2, false, ErrorScreen::kErrorPage, "InitErrorAnotherInstallerRunningUpdate",
       "UpdateFailedTitle"},
      {"81", 1, true, ErrorScreen::kErrorPage, "InitErrorAnotherInstallerRunningUninstall",
       "RetryUninstallationTitle"},
      {"89", 0, false, ErrorScreen::kErrorPage, "InitErrorLockTableFull",
       "InstallationFailedTitle"},
      {"89", 1, false, ErrorScreen::kErrorPage, "InitErrorLockTableFull",
       "UninstallationFailedTitle"},
      {"89", 2, false, ErrorScreen::kErrorPage, "InitErrorLockTableFull", "UpdateFailedTitle"},
      {"47", 0, true, ErrorScreen::kErrorPage, "ZEPInstallFileAccessErrorInstall",
       "RetryInstallationTitle"},
      {"85", 2, false, ErrorScreen::kErrorPage,
       "ZEPInstallWaitOrCloseOtherInstancesNotifierUpdate", "UpdateFailedTitle"},
      {"87", 1, false, ErrorScreen::kErrorPage, "ZEPInstallAnotherMSIRunning",
       "UninstallationFailedTitle"},
      {"213", 0, false, ErrorScreen::kErrorPage, "ZEPInstallErrorDownloadError",
       "InstallationFailedTitle"},
      {"212", 0, true, ErrorScreen::kProxyAlert, "", ""},
      {"212", 0, false, ErrorScreen::kErrorPage, "ZEPInstallDownloadResumableErr",
       "InstallationFailedTitle"},
      {"206", 0, true, ErrorScreen::kNoNetwork, "", ""},
      {"206", 2, false, ErrorScreen::kNoNetwork, "", ""},
      {"999", 0, false, ErrorScreen::kErrorPage, "InitErrorGeneric", "InstallationFailedTitle"},
      {"", 0, false, ErrorScreen::kErrorPage, "InitErrorGeneric", "InstallationFailedTitle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " mode " + std::to_string(c.mode));
    // Each message carries a link, although no expected page has one: this shows that these pages
    // leave it out.
    const ErrorScreen screen =
        ChooseZepInstallError(ReadErrorData(Message(c.code, c.resumable, kLink)), c.mode);
    ASSERT_EQ(c.kind, screen.kind);
    // The no-network and proxy screens have nothing more to compare; their errorType and title are
    // left empty in the list.
    if (c.kind != ErrorScreen::kErrorPage) continue;
    // The extra parentheses are needed because the preprocessor would split the braced list at its
    // commas and see too many macro arguments.
    EXPECT_EQ((ErrorPageRequest{c.errorType, c.resumable ? kButtonRetry : kButtonNone, c.code,
                                "", c.title, "", "", kErrorSourceDesktopApplication, false}),
              screen.page);
  }
}

// The messages are sent as not resumable, so the Retry button expected below cannot come from the
// flag.
TEST(ViewErrorTablesTest, PackageDownloadErrorsAlwaysOfferRetry) {
  struct Case {
    std::string code;
    ErrorScreen::Kind kind;
    std::string errorType;
    std::string title;
  };
  // Code 117 and the empty code have no row and must give the same texts as 113, whose row happens
  // to equal the default. Code 118 must not reach the table at all.
  const Case cases[] = {
      {"113", ErrorScreen::kErrorPage, "PackageDownloadGenericHTTPError",
       "DownloadFailedTitle"},
      {"116", ErrorScreen::kErrorPage, "PackageDownloadInvalidFile", "DownloadFailedTitle"},
      {"117", ErrorScreen::kErrorPage, "PackageDownloadGenericHTTPError",
       "DownloadFailedTitle"},
      {"118", ErrorScreen::kNoNetwork, "", ""},
      {"119", ErrorScreen::kErrorPage, "PackageDownloadServerNotResponsingError",
       "PackageDownloadServerNotResponsingTitle"},
      {"120", ErrorScreen::kErrorPage, "PackageDownloadDiskSpaceError",
       "PackageDownloadDiskSpaceTitle"},
      {"121", ErrorScreen::kErrorPage, "PackageDownloadWritePermissionError",
       "PackageDownloadWritePermissionTitle"},
      {"125", ErrorScreen::kErrorPage, "PackageDownloadInvalidURLError", "DownloadFailedTitle"},
      {"", ErrorScreen::kErrorPage, "PackageDownloadGenericHTTPError", "DownloadFailedTitle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const ErrorScreen screen =
        ChooseDownloadPackageError(ReadErrorData(Message(c.code, false, kLink)));
    ASSERT_EQ(c.kind, screen.kind);
    if (c.kind != ErrorScreen::kErrorPage) continue;
    // kButtonRetry and the empty link are fixed here and not part of the cases, because they must
    // hold for each page of this table.
    EXPECT_EQ((ErrorPageRequest{c.errorType, kButtonRetry, c.code, "", c.title, "", "",
                                kErrorSourcePackageDownload, false}),
              screen.page);
  }
}

TEST(ViewErrorTablesTest, OtherErrorMessages) {
  // One message, resumable and with a link, serves several calls, so the expected pages show which
  // of them use the flag and the link.
  const ErrorData resumable = ReadErrorData(Message("1", true, kLink));
  // The link is dropped on this page even though the message's code and flag are used.
  EXPECT_EQ((ErrorPageRequest{"InitErrorGeneric", kButtonRetry, "1", "", "", "", "",
                              kErrorSourceShownAgain, false}),
            ChooseInitError(resumable, true).page);
  // The same data with useMessage off: neither the code nor Retry may get through.
  EXPECT_EQ((ErrorPageRequest{"InitErrorGeneric", kButtonNone, "", "", "", "", "",
                              kErrorSourceShownAgain, false}),
            ChooseInitError(resumable, false).page);
  // The "5" is expected as the parameter, with an empty errorCode in front of it. The address
  // comes from the function's argument, as this message has no link.
  EXPECT_EQ(
      (ErrorPageRequest{"ThirdPartyProductInstallationGenericError", kButtonLearnMore, "", "5",
                        "", "https://velna.test/more", "", kErrorSourceProduct, true}),
      ChooseThirdPartyError(ReadErrorData(Message("5", false)), "https://velna.test/more")
          .page);
  // This page, unlike the generic one above, keeps the link of the message.
  EXPECT_EQ(
      (ErrorPageRequest{"CheckForUpdateFailed", kButtonRetry, "1", "",
                        "CheckForUpdateFailedTitle", kLinkUrl, "", kErrorSourceProduct, false}),
      ChooseCheckForUpdateError(resumable).page);
  // Not resumable and without a link, so button and link are both empty; skipping must stay
  // forbidden after a failed launch.
  EXPECT_EQ((ErrorPageRequest{"NXLaunchFailed", kButtonNone, "7", "", "NXLaunchFailedTitle", "",
                              "", kErrorSourceProduct, false}),
            ChooseLaunchError(ReadErrorData(Message("7", false))).page);
}

TEST(ViewErrorTablesTest, ConflictingProgramsOnePerLine) {
  struct Case {
    std::string processes;
    int mode;
    std::string param;
    std::string title;
  };
  // The first case has no process at all and still expects a page, with the single closing "<br>"
  // as its parameter. The three cases also go through the three conflict titles.
  const Case cases[] = {
      {"", 0, "<br>", "ProductInstallationTitleConflict"},
      {"<process>Velna Draw</process><process>&lt;img src=x&gt;</process>", 2,
       "<br>- Velna Draw<br>- <img src=x><br>", "ProductUpdateTitleConflict"},
      {"<process>velna-sync</process>", 1, "<br>- velna-sync<br>",
       "ProductUnInstallationTitleConflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processes);
    // Built by hand without an errorCode, so the "131" in the expected page can only come from the
    // function itself.
    const std::string data = "<messageData><errorData><conflictingProcesses>" + c.processes +
                             "</conflictingProcesses></errorData></messageData>";
    EXPECT_EQ(
        (ErrorPageRequest{"ProductInstallationconflictingProcessErr", kButtonContinue, "131",
                          c.param, c.title, "", "true", kErrorSourceProduct, false}),
        ChooseConflictingProcessError(ReadErrorData(data), c.mode).page);
  }
}

// Malformed data never throws and reads as empty values.
TEST(ViewErrorTablesTest, MalformedDataReadsEmpty) {
  // The inputs are empty, not XML, cut off, JSON, XML with another root element, and XML with a
  // zero byte. The last needs its length given, 13 + 1 + 14 = 28, because a string built from the
  // bare literal would end at the zero byte.
  const std::string inputs[] = {"",
                                "not xml",
                                "<messageData><errorData><errorCode>12",
                                "{\"errorCode\":\"12\"}",
                                "<other><errorCode>5</errorCode></other>",
                                std::string("<messageData>\0</messageData>", 28)};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    // Declared outside the macro below, so that the result can still be used after the statement
    // that must not throw.
    ErrorData data;
    EXPECT_NO_THROW(data = ReadErrorData(input));
    EXPECT_TRUE(data.errorCode.empty());
    EXPECT_FALSE(data.resumable);
    // Mode 6 has no wording of its own and stands for a number the tables do not know.
    for (int mode : {0, 1, 2, 4, 6}) {
      // The results are dropped on purpose: only the absence of an exception is checked, and the
      // casts to void say so.
      EXPECT_NO_THROW({
        (void)ChooseProductError(data, {mode, "", "", ""});
        (void)ChooseZepInstallError(data, mode);
        (void)ChooseConflictingProcessError(data, mode);
      });
    }
    // An empty code reads as 0, which has to lead to the default package page and not to the
    // no-network screen.
    EXPECT_EQ(ErrorScreen::kErrorPage, ChooseDownloadPackageError(data).kind);
  }
}

TEST(ViewErrorTablesTest, AnalyticsErrorTypes) {
  struct Case {
    std::string code;
    int mode;
    std::string type;
  };
  // Goes through the install codes in modes of each kind, then the other groups in mixed modes,
  // whose type must not depend on the mode. Code 128 in mode 6 expects an empty type. Code 190 has
  // an error page but belongs to no group, so it is generic, as are 111 and unreadable text.
  const Case cases[] = {
      {"102", 0, "InstallationError"}, {"110", 4, "InstallationError"},
      {"189", 5, "InstallationError"}, {"133", 1, "UninstallError"},
      {"160", 2, "UpdateError"},       {"128", 6, ""},
      {"113", 0, "DownloadError"},     {"126", 2, "DownloadError"},
      {"114", 1, "ExtractionError"},   {"127", 0, "ExtractionError"},
      {"111", 0, "GenericError"},      {"abc", 0, "GenericError"},
      {"", 2, "GenericError"},         {"190", 0, "GenericError"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type, AnalyticsErrorType(c.code, c.mode)) << c.code << " mode " << c.mode;
  }
}

// Spot checks at both ends and in the middle of the codes "1" to "7", followed by texts just
// outside them.
TEST(ViewErrorTablesTest, InstallLocationWarnings) {
  EXPECT_EQ("InstallLocationRootPathErr", InstallLocationWarningKey("1"));
  EXPECT_EQ("InstallLocationFlashPathErr", InstallLocationWarningKey("3"));
  EXPECT_EQ("InstallLocationGenericErr", InstallLocationWarningKey("7"));
  // "01" and "3 " would pass if the code were read as a number; they must fail, because the
  // comparison is made on the text.
  for (const char* code : {"0", "8", "", "01", "3 "}) {
    EXPECT_EQ("", InstallLocationWarningKey(code)) << code;
  }
}

// The dictionaries that ship with the pages hold every key the tables choose.
TEST(ViewErrorTablesTest, DictionariesHoldEveryTableKey) {
  const std::vector<std::string> keys = ErrorTableDictionaryKeys();
  // Without this, an empty or badly shortened list would let the loop below pass while checking
  // almost nothing. It is a lower bound, not the exact number, so new keys do not disturb it.
  ASSERT_GT(keys.size(), 80u);
  for (const char* locale : {"en_US", "fr_FR"}) {
    std::string text;
    Json::Value dictionary;
    // VELNA_WEB_SOURCE_DIR is a macro that the build has to define as the folder of the web
    // sources.
    const std::string path =
        std::string(VELNA_WEB_SOURCE_DIR) + "/Dictionary/" + locale + ".json";
    // Stops the test when a dictionary cannot be loaded, since each key would otherwise be
    // reported as missing.
    ASSERT_TRUE(VORERaruz::FileUtils::LoadContentOfFileAtPath(path, text)) << path;
    ASSERT_TRUE(ParseJson(text, dictionary));
    for (const std::string& key : keys) {
      // The non-const operator[] of Json::Value gives a null value for a key that is absent, so a
      // missing key fails isString and is reported by name. EXPECT lets the loop go on, so one run
      // lists all the gaps.
      EXPECT_TRUE(dictionary[key]["message"].isString()) << locale << " lacks " << key;
    }
  }
}

// The page tests check the dictionaries against the list of native keys: it
// holds exactly the keys of the tables and the mediator's own.
TEST(ViewErrorTablesTest, NativeKeyListMatchesTheTables) {
  std::string text;
  Json::Value list;
  ASSERT_TRUE(VORERaruz::FileUtils::LoadContentOfFileAtPath(
      std::string(VELNA_WEB_SOURCE_DIR) + "/tests/native-keys.json", text));
  ASSERT_TRUE(ParseJson(text, list));
  std::set<std::string> listed;
  // A set, so neither the order of the keys in the JSON file nor a repeated key affects the
  // comparison.
  for (const Json::Value& key : list["keys"]) listed.insert(key.asString());
  // Starts with keys that do not come from the error tables. They are written out here, so a new
  // one of this sort must be added both to this list and to the JSON file.
  std::set<std::string> expected = {"WindowTitle",
                                    "WindowTitleUninstaller",
                                    "WindowTitleUpdater",
                                    "WindowTitlePackageDownloader",
                                    "Type3WindowTitle",
                                    "ConnectingTo",
                                    "Select",
                                    "ButtonCancel",
                                    "BrowseInstallLocationTitle",
                                    "BrowseDownloadLocationTitle",
                                    "MenuInstaller",
                                    "MenuQuit",
                                    "WindowLostText"};
  for (const std::string& key : ErrorTableDictionaryKeys()) expected.insert(key);
  // Calls the function with each combination of seven modes and two flags, 28 in all, instead of
  // naming its keys; combinations that share a key fall together in the set.
  for (int mode = 0; mode <= 6; ++mode) {
    for (bool begun : {false, true}) {
      for (bool fromMedia : {false, true})
        expected.insert(QuitQuestionTextKey(mode, begun, fromMedia));
    }
  }
  // Compares the sets in both directions: a key missing from the JSON file fails, and so does a
  // key left there after its table row is gone.
  EXPECT_EQ(expected, listed);
}

}  // namespace
}  // namespace velna::ui
