/*
 * Puts a small shell-script program and a record of its installation below two folders looked up
 * in a folder table, and takes those folders away again. InstallDesktopApplication settles both
 * paths first, then writes the program, keeps a copy of the library and writes the XML record
 * last, reporting a percentage after each stage. A failing stage ends the run through Fail, and
 * what earlier stages wrote stays on disk. The path helpers answer a missing table row with an
 * empty string, which the install and the removal test before they touch a folder.
 */
#include "standins/product_install_manager/zep_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "foundation/files/file_utils.h"
#include "foundation/files/folder_walk.h"
#include "foundation/logging/util_log.h"
#include "foundation/xml/xml_parser.h"

namespace ruv_standin {
namespace {

using VORERaruz::FileUtils;
namespace fs = std::filesystem;

constexpr const char* kComponent = "VelnaRUV";
constexpr int kErrorNoFolder = 9201;
constexpr int kErrorWrite = 9202;

// A failed lookup becomes an empty string, so callers have one value to test.
std::string Row(int type) {
  std::string path;
  return FileUtils::GetDirectoryPath(type, path) ? path : "";
}

std::string CoreFolder() {
  std::string folder = Row(33);
  return folder.empty() ? "" : folder + "/Core";
}

// Trailing slashes are dropped before the name is added: "/Apps//" gives "/Apps/ZEP". The size
// test in the loop leaves a lone "/" as it is.
std::string ZepFolder() {
  std::string folder = Row(36);
  if (folder.empty()) return "";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder + "/ZEP";
}

// Writes `text` to `path` through a temporary file and a rename.
bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary file lies beside its target, so the rename stays within one folder and replaces
  // an older file in a single step.
  const std::string temp = path + ".partial";
  {
    // The inner block closes the stream before the mode is set and the file renamed. The flush
    // brings buffered write errors, such as a full disk, to light while they can still be
    // returned.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  // The mode is set before the rename, so the program never shows up under its final name without
  // its execute bits.
  if (chmod(temp.c_str(), mode) != 0) return false;
  return rename(temp.c_str(), path.c_str()) == 0;
}

// Started without a window (as the installer does at the end of a run) the
// program says nothing: the installer's console output is its own.
std::string Program() {
  return "#!/bin/sh\n"
         "# Velna Vorella, the family's desktop application.\n"
         "case \"$1\" in --showwindow=false) exit 0 ;; esac\n"
         "echo \"Velna Vorella " VELNA_RUV_VERSION
         "\"\n"
         "exit 0\n";
}

// Gives the text of the record, or an empty string when the root element cannot be made.
std::string Record(const InstallRequest& request, const std::string& program) {
  VORERaruz::XMLParser record;
  void* root = nullptr;
  std::string text;
  if (!record.initWithXMLString("<VorellaInstall/>") || !record.getRootNode(root)) return "";
  (void)record.addChildToNode("version", VELNA_RUV_VERSION, root);
  (void)record.addChildToNode("program", program, root);
  (void)record.addChildToNode("installedFrom", request.fromMedia ? "media" : "latest", root);
  (void)record.addChildToNode("sourcePath", request.sourcePath, root);
  (void)record.addChildToNode("applicationsXml", request.applicationsXml, root);
  // Receives the node of the new "properties" element, under which the loop adds one "property"
  // child per entry, in the order of the request.
  void* properties = nullptr;
  (void)record.addChildToNode("properties", "", root, properties);
  for (const std::string& property : request.properties)
    (void)record.addChildToNode("property", property, properties);
  (void)record.getXMLString(text);
  return text;
}

// Logs the failure, passes the code to the callback with progress 0 and returns it, so that a
// caller can end with "return Fail(...)" and report and result agree.
int Fail(const Reporter& report, int code, const std::string& why) {
  VORERaruz::UtilLog(50, kComponent, "Install failed (%d): %s", code, why.c_str());
  report(0, code);
  return code;
}

int RemoveFolder(const std::string& folder) {
  // An empty path means that the folder table had no row, which counts as a failed removal and not
  // as nothing to remove.
  if (folder.empty()) return 2;
  std::error_code error;
  if (!fs::exists(folder, error)) return 1;
  if (VORERaruz::RemoveTreeAt(AT_FDCWD, folder.c_str())) return 0;
  VORERaruz::UtilLog(40, kComponent, "Cannot remove %s: %s", folder.c_str(),
                     VORERaruz::RemovalErrorText(errno).c_str());
  return 2;
}

}  // namespace

std::string DesktopApplicationPath() {
  const std::string folder = ZepFolder();
  return folder.empty() ? "" : folder + "/Vorella.app/Contents/MacOS/Vorella";
}

int InstallDesktopApplication(const InstallRequest& request, const Reporter& report) {
  if (const char* fault = std::getenv("VELNA_RUV_STANDIN_FAIL")) {
    // Text that is not a number gives 0 here, as "0" does, and the install then goes on normally.
    // The test stands before any folder is created.
    const int code = std::atoi(fault);
    if (code != 0) return Fail(report, code, "fault requested");
  }
  const std::string core = CoreFolder();
  const std::string program = DesktopApplicationPath();
  if (core.empty() || program.empty()) return Fail(report, kErrorNoFolder, "no folders");
  report(0, 0);

  // Starts as the program's full path and is cut to its parent folder in place by the next call.
  std::string programFolder = program;
  (void)FileUtils::GetParentDirectory(programFolder);
  if (!FileUtils::CreateDirectoryAtPath(programFolder, false) ||
      !FileUtils::CreateDirectoryAtPath(core, false)) {
    return Fail(report, kErrorNoFolder, "cannot create " + programFolder + " or " + core);
  }
  report(25, 0);
  if (!WriteFileAtomically(program, Program(), 0755)) {
    return Fail(report, kErrorWrite, "cannot write " + program);
  }
  report(50, 0);
  // The library stays on the machine for updates and the removal.
  std::error_code error;
  // When the library already runs from the kept copy there is nothing to copy, and the file would
  // be its own source.
  if (!request.libraryPath.empty() && request.libraryPath != core + "/VelnaRUV.dylib") {
    fs::copy_file(request.libraryPath, core + "/VelnaRUV.dylib.partial",
                  fs::copy_options::overwrite_existing, error);
    // Each step runs only if the one before left `error` clear, so a failed copy never replaces
    // the library kept earlier.
    if (!error) fs::rename(core + "/VelnaRUV.dylib.partial", core + "/VelnaRUV.dylib", error);
    if (!error && fs::exists(request.libraryPath + ".p7s")) {
      fs::copy_file(request.libraryPath + ".p7s", core + "/VelnaRUV.dylib.p7s",
                    fs::copy_options::overwrite_existing, error);
    }
    if (error) return Fail(report, kErrorWrite, "cannot keep the library: " + error.message());
  }
  report(75, 0);
  if (!WriteFileAtomically(core + "/VorellaInstall.xml", Record(request, program), 0644)) {
    return Fail(report, kErrorWrite, "cannot write the install record");
  }
  report(100, 0);
  VORERaruz::UtilLog(30, kComponent, "Installed Velna Vorella %s at %s", VELNA_RUV_VERSION,
                     program.c_str());
  return 0;
}

int RemoveInstalledLibrary() { return RemoveFolder(CoreFolder()); }

// Takes the whole ZEP folder, not just Vorella.app within it.
int RemoveDesktopApplication() { return RemoveFolder(ZepFolder()); }

}  // namespace ruv_standin
