#pragma once

#include <string>

namespace VORERaruz {
class NativeLibrary;
}
namespace helper_data {
class VerifiedCopy;
}

// Where the install-manager library NXIM.dylib lies, and the one question
// that a process of any user may ask it outside a workflow.
namespace nxim_library {

// <row 33 of the folder table>/NXBox/NXIM.dylib; false when that folder is
// unknown.
bool LibraryPath(std::string& path);

// Makes in `copy` a verified copy of the library at `path` and loads it into
// `library`; `copy` is to outlive the loaded library's use. False when either
// fails, with `error` set when the copy failed.
bool LoadVerified(const std::string& path, helper_data::VerifiedCopy& copy,
                  VORERaruz::NativeLibrary& library, std::string& error);

// Whether an install of `sapCode` `version` was left complete but
// unrecorded, so that the library finishes it first in the next install,
// update or uninstall of the product. Asks a verified copy of the library,
// loaded for the question only. False when not, and when the library cannot
// be loaded or does not know the question.
bool HasUnsettledInstall(const std::string& sapCode, const std::string& version);

}  // namespace nxim_library
