#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Small operations of the start-up and the configuration readers. No state;
// every function runs on the calling thread. Lines are logged through the
// utility-layer hooks (component "NXBSUtilsMac").
namespace NXBSUtilsMac {

// The alert of a failed start-up check. Silent (or without a display): the
// message and a newline on standard output, flushed. With a display the
// same text goes to standard output until the window layer brings its
// dialog. `title` is the window title of the dialog.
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

// True for a GUID text: 8-4-4-4-12 hexadecimal digits joined by "-".
bool isGuidString(const std::string& text);

}  // namespace NXBSUtilsMac

// `out` = a fresh GUID (36 characters, upper-case). Always true.
bool utilCreateGUIDString(std::string& out);

// `out` = the host name: 0; or "unknown-machine" and 255 when there is none.
int utilGetMachineName(std::string& out);

// True as soon as one entry is empty or a byte-wise prefix of `text`.
bool startsWithAny(const std::string& text, const std::vector<std::string>& prefixes);
