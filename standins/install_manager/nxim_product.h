#pragma once

#include <functional>
#include <string>

#include "foundation/base/scoped_fd.h"
#include "standins/install_manager/nxim_stage.h"

// The real work of the stand-in install-manager library: a product's
// package is taken from the installer's media (a ZIP in its EsdDirectory:
// "<SAPCode>.zip", else the first ZIP there) or downloaded from the product
// CDN through the package download manager (nxim_download.h), extracted
// into a stage beside the install folder "<install location>/<Name>" (the
// install location defaults to the applications folder), swapped in and
// recorded in the install database in one transaction with its meta values
// (InstallDir, Name, InstallLang, Platform, BaseVersion, AppLaunch,
// LatestInstalledVersion). AppLaunch is the driver XML's "AppLaunch"
// element, else "bin/launch": the program a launch starts, as the console
// user. Every operation first finishes what an interrupted one left
// (nxim_stage.h): the records and the files always agree. It then removes
// the stages of the folders it settled that no live run holds; those
// folders include every folder the product's recorded stages were opened
// for (nxim_install_db.h). An install from the media that is stopped or
// fails removes its stage at once. Every file operation on an install
// folder and beside it works relative to the folder's parent, reached as
// nxim_place.h describes: what cannot be reached so is passed over when
// interrupted work is settled, and an operation asked for there ends with
// kWriteFailed or kFolderNotRemoved, having changed nothing. Only the tree
// the library installed in a folder (its identity is recorded with the
// install) is ever removed or replaced there: anything else at the install
// folder's name ends the operation the same way.
namespace nxim_standin {

// The error codes the stand-in reports (type-4 reports; the first ones are
// the installer's product error codes of the same meaning).
enum StandinError {
  kBadDriverXml = 104,      // the driver XML does not describe a product
  kUntrustedPackage = 104,  // the downloaded package's signature does not verify
  kDownloadFailed = 113,    // resumable: the partial download is kept
  kNoRoom = 120,            // the volume is full (resumable)
  kWriteFailed = 121,       // the install location cannot be written or reached safely
  kDamagedPackage = 127,    // the package does not extract
  kFolderNotRemoved = 149,  // an uninstall could not delete the folder, or may not reach it
  kDatabaseFailed = 160,    // the install database cannot be written
  kRelativeFolder = 179,    // the install location is not a full path
  kBadInstallFolder = 202,  // the install location is refused or missing
  kNotInstalled = 8106,
  kLaunchFailed = 8107,
};

// Whether the installer may offer a retry for `code`.
bool IsResumable(int code);

// Why an operation failed: the text for the log, and for kNoRoom the mount
// point of the full volume.
struct Failure {
  std::string text;
  std::string driveName;
};

// The error parameter XML reported with a failure.
std::string ErrorParameters(const Failure& failure);

struct ProductRequest {
  std::string sapCode;
  std::string version;
  std::string baseVersion;
  std::string platform;
  std::string name;
  std::string esdDirectory;
  std::string appLaunch;
  std::string proxyUserName;
  std::string proxyPassword;

  // Reads a DriverInfo document. False when it does not parse or lacks the
  // SAP code, the version or the platform.
  bool parse(const std::string& driverXml);
};

// How a long step reports, learns that it must stop, and (tests only)
// pauses at a named point.
struct StepContext {
  std::function<void(float percent, const std::string& phase)> progress;
  std::function<bool()> stopRequested;
  std::function<void(const char* point)> pausePoint = [](const char*) {};
  // Where the operation keeps its hold on its stage (nxim_stage.h) from one
  // attempt to the next, so that a failed attempt waiting for its retry
  // still holds it; without one, an attempt holds its stage while it runs.
  StageHold* stageHold = nullptr;
};

// 0, or a StandinError with `failure` describing it. A stop request ends
// the install early with 0 and `stopped` set; the live folder is untouched
// (a partial download stays in the stage for the next run; the stage of an
// install from the media goes).
int InstallProduct(const ProductRequest& product, const std::string& installLocation,
                   const std::string& language, StepContext& context, bool& stopped,
                   Failure& failure);
// Installs the new version in the folder of the installed one; the records
// of the versions it replaces go in the same transaction.
int UpdateProduct(const ProductRequest& product, const std::string& language,
                  StepContext& context, bool& stopped, Failure& failure);
// Settles what the removal needs (the folder reached, the tree at its name
// the one installed there, a name to move it to), then marks the removal,
// moves the folder aside, deletes it and drops the records; a refusal
// (kFolderNotRemoved) leaves everything as it was. A removal that cannot
// end stays pending for its folder and tree only: the product's next
// operations finish it there, and it fails none of them in another folder.
// When finishing an interrupted update put another version into the folder
// of the version to remove, that version is removed.
int UninstallProduct(const ProductRequest& product, StepContext& context, Failure& failure);
// Whether an install of `sapCode` `version` (any version when empty) was
// left complete but unrecorded (its run was killed between the stamp and the
// records), where the next install, update or uninstall of the product
// finishes it: in the default install location, or beside a folder recorded
// for the product or one its recorded stages were opened for. Reads only.
bool HasUnsettledInstall(const std::string& sapCode, const std::string& version);
// Starts the product's AppLaunch program as the console user, not waiting.
int LaunchProduct(const ProductRequest& product, std::string& error);

// The running programs among the ConflictingProcess entries of `xml` (each
// a ProcessName, with an optional DisplayName, or a plain text naming the
// program) as "<messageData><errorData><conflictingProcesses><process>..."
// with the display names; empty when none runs.
std::string FindConflictingProcesses(const std::string& xml);

}  // namespace nxim_standin
