#pragma once

#include <string>

namespace install_db_testing {

// Makes the install database below the sandbox root (at `dbPath`) with
// "VRDR" 1.0: 64-bit with status 1, installed in `folder` (made here) and
// named "Pro", 32-bit with status 2; and "GONE" 1.0 (64-bit, status 1)
// whose stored folder `goneFolder` does not exist.
void BuildInstallDatabase(const std::string& dbPath, const std::string& folder,
                          const std::string& goneFolder);

// Records `sapCode` 1.0 (64-bit, status 1) in the database at `dbPath` with
// `folderText` as its install folder, as it stands.
void RecordProductWithFolderText(const std::string& dbPath, const std::string& sapCode,
                                 const std::string& folderText);

}  // namespace install_db_testing
