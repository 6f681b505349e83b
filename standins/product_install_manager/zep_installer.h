#pragma once

#include <functional>
#include <string>
#include <vector>

// The real work of the stand-in product-install-manager library: it
// installs the family's desktop application, Velna Vorella (a small program
// of ours), as "<row 36>/ZEP/Vorella.app/Contents/MacOS/Vorella", keeps a
// copy of itself (and of its signature) as "<row 33>/Core/VelnaRUV.dylib",
// and records the install in "<row 33>/Core/VorellaInstall.xml": the
// version, the program, how it was installed and the properties it was
// given. The removal takes each of the two folders away.
//
// VELNA_RUV_STANDIN_FAIL=<code> makes an install report that error through
// the callback and fail with it, installing nothing (for tests of the
// installer's error paths).
namespace ruv_standin {

struct InstallRequest {
  bool fromMedia = false;
  std::string sourcePath;               // media install: the installer's media
  std::string applicationsXml;          // latest install: the application's entry
  std::vector<std::string> properties;  // "skipTVH", "skipPLX"
  std::string libraryPath;              // the file the library runs from
};

// Reports progress (percent) or an error (code, non-zero).
using Reporter = std::function<void(float percent, int errorCode)>;

// 0, or an error code (also reported).
int InstallDesktopApplication(const InstallRequest& request, const Reporter& report);

// The cleaners: 0 removed, 1 nothing to remove, 2 a removal failed.
int RemoveInstalledLibrary();
int RemoveDesktopApplication();

// "<row 36>/ZEP/Vorella.app/Contents/MacOS/Vorella", empty when the folder
// table has no row 36.
std::string DesktopApplicationPath();

}  // namespace ruv_standin
