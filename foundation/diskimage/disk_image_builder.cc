/*
 * Packs a folder into a squashfs image with mksquashfs, appends the property list and trailer, and
 * then renames the result into place. Work happens on a partial file, which is unlinked when a
 * later step fails.
 */
#include "foundation/diskimage/disk_image_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/diskimage/disk_image_tools.h"
#include "foundation/diskimage/disk_image_trailer.h"
#include "foundation/diskimage/tool_runner.h"

namespace velna::diskimage {

bool BuildDiskImage(const std::string& folder, const std::string& imagePath,
                    const std::string* packageData, std::string& error) {
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = "not a folder: " + folder;
    return false;
  }
  ToolConfig config = GetToolConfig();
  // The same folder means the same file system, which rename needs, and the process id keeps
  // concurrent processes apart.
  std::string partial = imagePath + ".partial-" + std::to_string(getpid());
  // Clears a leftover from an earlier process with the same id; normally there is none.
  unlink(partial.c_str());
  ToolResult result = RunTool(
      config.mksquashfs,
      {folder, partial, "-noappend", "-no-progress", "-quiet", "-all-root", "-no-xattrs"},
      config.timeoutMillis, true);
  if (!Succeeded(result)) {
    unlink(partial.c_str());
    error = result.timedOut ? "mksquashfs timed out"
                            : "mksquashfs failed (" + std::to_string(result.exitCode) +
                                  "): " + result.output;
    return false;
  }
  std::string plist =
      packageData ? PackageDataPlist(*packageData)
                  : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                    "<dict/>\n</plist>\n";
  // The trailer goes on before the rename, so imagePath never shows an image that lacks it.
  if (!AppendTrailerData(partial, plist, error) ||
      rename(partial.c_str(), imagePath.c_str()) != 0) {
    if (error.empty()) error = "cannot rename the image to " + imagePath;
    unlink(partial.c_str());
    return false;
  }
  return true;
}

}  // namespace velna::diskimage
