#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Small operations of the start-up and the configuration readers. No state;
// every function runs on the calling thread. Lines are logged through the
// utility-layer hooks (component "NXBSUtilsMac").
namespace NXBSUtilsMac {

// What the user is told when the installer's own files cannot be trusted or
// read (a failed signature check, a configuration or page that cannot be
// read): download the installer again.
inline constexpr const char* kDamagedInstallerMessage =
    "The installation cannot continue as the installer file may be damaged. Download the "
    "installer file again.";

// The alert of a failed start-up check. Not silent, with a display: the
// error alert of error_alert.h, without a parent window; returns when the
// user has closed it. Silent, or without a display: the message and a
// newline on standard output, flushed. `title` is not shown anywhere.
void showErrorAlert(bool silent, const std::string& message, const std::string& title);

// statvfs of `path`: `freeBytes` = fragment size x blocks available to
// unprivileged users. True when that is at least `requiredBytes`; false,
// `freeBytes` unchanged, when the path cannot be asked.
[[nodiscard]] bool hasFreeDiskSpace(const std::string& path, uint64_t requiredBytes,
                                    uint64_t& freeBytes);

// Always true: the temporary folder needs no further check here.
bool checkTempLocation();

// Deletes `folder`, the private folder that the start-up copied the running
// bundle into, with everything below it, but only when it is a folder
// directly inside the temporary folder (never the temporary folder itself,
// never a link). 1 when deleted, 0 when nothing was deleted.
int deleteSelfFromTemp(const std::string& folder);

// The product description of a product-install media folder:
// `folder`/products/Driver.xml, else `folder`/products/driver.xml; empty
// when neither exists.
std::string findDriverXml(const std::string& folder);

// The package description that a customised installer's disk image carries:
// finds the attached image that holds the running bundle (`selfPath`, the
// bundle's path), reads the property list of its trailer and decodes its
// "PackageData" entry into `data`. False when the bundle is not in an
// attached image or the image carries no package data. Blocks while it reads
// /proc/self/mountinfo and the image's trailer.
[[nodiscard]] bool getEmbeddedPackageData(const std::string& selfPath, std::string& data);

// The decoded Base64 text between the first "<string>" after
// "<key>PackageData</key>" and the first "</string>" after that, in the
// property list `properties`. False, `data` unchanged, when one of the three
// is missing or the text is not Base64.
[[nodiscard]] bool packageDataFromProperties(const std::string& properties, std::string& data);

// The screen scale factor (getScreenScaleFactor) is declared in
// startup/platform/screen_scale.h.

// True for a GUID text: 8-4-4-4-12 hexadecimal digits joined by "-".
bool isGuidString(const std::string& text);

}  // namespace NXBSUtilsMac

// `out` = a fresh GUID (36 characters, upper-case). Always true.
bool utilCreateGUIDString(std::string& out);

// The file that holds the machine's friendly name (machine-info(5)).
inline constexpr const char* kMachineInfoFile = "/etc/machine-info";

// `out` = the machine's pretty host name (PRETTY_HOSTNAME of
// `machineInfoFile`) where one is set, else the host name: 0; or
// "unknown-machine" and 255 when there is neither.
int utilGetMachineName(std::string& out, const std::string& machineInfoFile = kMachineInfoFile);

// True when `path` is a file package: an existing folder (links followed)
// that shows as one item, a bundle such as "<Name>.app", by its extension
// (app, bundle, framework, plugin, kext, pkg, mpkg; any letter case). A
// plain folder, a file and a missing path are not.
bool utilIsFilePackage(const std::string& path);

// True as soon as one entry is empty or a byte-wise prefix of `text`.
bool startsWithAny(const std::string& text, const std::vector<std::string>& prefixes);
