// The resources of the page: the shared resources directory and the product
// icon folder, filled by mode.
#include <string>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "package_manager/extract/unzip_handler.h"
#include "startup/products/esd_meta_data.h"
#include "startup/products/esd_product_info.h"
#include "ui/mediator/view_mediator_base.h"

using VORERaruz::FileUtils;

namespace {

constexpr const char* kComponent = "ViewMediatorBase";

// a/b/c joined with single "/".
std::string Join(std::string base, const std::string& component) {
  (void)FileUtils::AppendPath(base, component);
  return base;
}

bool IsFolder(const std::string& path) {
  bool isDirectory = false;
  return FileUtils::PathExists(path, isDirectory) && isDirectory;
}

// Every resource the page or the icon folder takes from the media is
// optional: one that is not there is noted, not an error. The copy of one
// that is there logs its failure.
bool Present(const std::string& src) {
  if (!src.empty() && FileUtils::PathExists(src)) return true;
  VORERaruz::UtilLog(20, kComponent, "No %s to copy: the optional resource is absent",
                     src.c_str());
  return false;
}

void CopyFolder(const std::string& src, const std::string& dst) {
  if (Present(src) && !FileUtils::utilCopySrcFolderToDstFolder(src, dst)) {
    VORERaruz::UtilLog(30, kComponent, "Failed to copy %s to %s", src.c_str(), dst.c_str());
  }
}

// Copies a file without replacing one that is there.
void CopyKeepingExisting(const std::string& src, const std::string& dst) {
  if (Present(src) &&
      !FileUtils::CopyFileFromSourceToDestination(src, dst, false, false, false)) {
    VORERaruz::UtilLog(30, kComponent, "Failed to copy %s to %s", src.c_str(), dst.c_str());
  }
}

void MakeFolder(const std::string& path) {
  if (!FileUtils::CreateDirectoryAtPathEx(path, nullptr, false)) {
    VORERaruz::UtilLog(30, kComponent, "Failed to create folder %s", path.c_str());
  }
}

// An icon path of the product data, relative to the application's folder:
// split into its folder part and file name when it names a file below that
// folder (relative, no "..", no "\" and no NUL).
bool SplitIconPath(const std::string& relative, std::string& folder, std::string& name) {
  if (relative.empty()) return false;
  if (relative[0] == '/' || relative.find('\\') != std::string::npos ||
      relative.find('\0') != std::string::npos) {
    return false;
  }
  std::vector<std::string> parts;
  (void)StringUtils::SplitStrings(parts, relative, "/");
  for (const std::string& part : parts) {
    if (part == "..") return false;
  }
  auto slash = relative.find_last_of('/');
  folder = slash == std::string::npos ? "" : relative.substr(0, slash);
  name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  return !name.empty() && name != ".";
}

}  // namespace

bool ViewMediatorBase::copyResourceFile(const std::string& srcDir, const std::string& dstDir,
                                        const std::string& srcName,
                                        const std::string& dstName) {
  std::string src = Join(srcDir, srcName);
  std::string dst = Join(dstDir, dstName);
  if (srcDir.empty() || !Present(src)) return false;
  bool copied = !dstDir.empty() &&
                FileUtils::CopyFileFromSourceToDestination(src, dst, true, false, false);
  if (copied) {
    VORERaruz::UtilLog(10, kComponent, "Copied %s to %s", src.c_str(), dst.c_str());
  } else {
    VORERaruz::UtilLog(30, kComponent, "Failed to copy %s to %s", src.c_str(), dst.c_str());
  }
  return copied;
}

void ViewMediatorBase::copyCarouselFolder(const std::string& srcFolder) {
  std::string destination = Join(getResourcesDirectoryInTemp(), kCarouselFolder);
  MakeFolder(destination);
  std::string index = Join(srcFolder, "index.html");
  if (!FileUtils::PathExists(index)) {
    VORERaruz::UtilLog(30, kComponent, "Carousel path %s doesn't exist", srcFolder.c_str());
    return;
  }
  if (!FileUtils::utilCopySrcFolderToDstFolder(srcFolder, destination)) {
    VORERaruz::UtilLog(30, kComponent, "Failed to copy %s to %s", srcFolder.c_str(),
                       destination.c_str());
    return;
  }
  // The page shows the copy: the main view shows only pages below the
  // resources folder, and the media's own folder lies outside it.
  resourcePathMap_[kCarouselHtmlKey] =
      StringUtils::NativeToUTF8(Join(destination, "index.html"));
}

void ViewMediatorBase::copyApplicationResources() {
  std::string resources = getResourcesDirectoryInTemp();
  std::string bundle;
  if (applicationBundlePath(bundle)) {
    CopyFolder(Join(Join(bundle, "Contents"), "Resources"), resources);
  } else {
    VORERaruz::UtilLog(30, kComponent, "Failed to get the application bundle path.");
  }
  if (mode_ != 5) return;
  std::string preserve = Join(resources, kPreserveFolder);
  MakeFolder(preserve);
  std::string images = Join(resources, kImagesFolder);
  for (const char* icon : {"appIcon.png", "appIcon2x.png"}) {
    CopyKeepingExisting(Join(images, icon), Join(preserve, icon));
  }
}

void ViewMediatorBase::copySharedResources() {
  if (mode_ == 6) return;
  std::string shared;
  if (!FileUtils::GetDirectoryPath(FileUtils::kSharedVelnaFolder, shared)) {
    VORERaruz::UtilLog(40, kComponent, "Failed to get shared file path.");
    return;
  }
  std::string images = Join(getResourcesDirectoryInTemp(), kImagesFolder);
  switch (mode_) {
    case 0:
      copyProductResources(getProductIconFolderPath(), images);
      return;
    case 1:
    case 2:
      copyKeptProductResources(getProductIconFolderPath(), images);
      return;
    case 4:
      copySuiteResources();
      return;
    case 5:
      copyVADResources(getProductIconFolderPath());
      return;
    default:
      return;
  }
}

// Product install: the media's images become the page's and the product
// icon folder's icons; the configuration file and carousel are kept too.
void ViewMediatorBase::copyProductResources(const std::string& iconFolder,
                                            const std::string& images) {
  std::string media;
  if (!applicationMediaFolder(media)) {
    VORERaruz::UtilLog(40, kComponent, "Failed to get current application directory path.");
    return;
  }
  std::string resources = Join(media, "resources");
  std::string source = Join(Join(resources, "content"), kImagesFolder);
  (void)copyResourceFile(source, iconFolder, "appIcon.png", "appIcon.png");
  (void)copyResourceFile(source, iconFolder, "appIcon2x.png", "appIcon2x.png");
  (void)copyResourceFile(source, images, "appIcon.png", "productIcon.png");
  (void)copyResourceFile(source, images, "appIcon2x.png", "productIcon2x.png");
  (void)copyResourceFile(source, images, "appIcon.png", "appIcon.png");
  (void)copyResourceFile(source, images, "appIcon2x.png", "appIcon2x.png");
  std::string carousel = Join(resources, kCarouselFolder);
  if (!iconFolder.empty()) {
    CopyKeepingExisting(Join(resources, "config.xml"), Join(iconFolder, "config.xml"));
  }
  copyCarouselFolder(carousel);
  if (iconFolder.empty()) return;
  std::string keptCarousel = Join(iconFolder, kCarouselFolder);
  MakeFolder(keptCarousel);
  CopyFolder(carousel, keptCarousel);
}

// Uninstall and update: the icon folder that an earlier install kept is the
// source. A folder left under the older name without the platform is moved
// to the current name first.
void ViewMediatorBase::copyKeptProductResources(const std::string& iconFolder,
                                                const std::string& images) {
  if (iconFolder.empty()) return;
  const ESDProductInfo* product = metaData_->currentProduct;
  std::string older;
  if (iconsFolder(older)) {
    (void)FileUtils::AppendPath(older, product->sapCode + "_" + product->codexVersion);
  }
  if (!older.empty() && IsFolder(older)) {
    // The older folder goes only once its content is safely in the new one.
    if (FileUtils::utilCopySrcFolderToDstFolder(older, iconFolder)) {
      if (!FileUtils::DeleteDirectoryAtPath(older, true, false)) {
        VORERaruz::UtilLog(30, kComponent, "Failed to delete %s", older.c_str());
      }
    } else {
      VORERaruz::UtilLog(30, kComponent, "Failed to copy %s to %s", older.c_str(),
                         iconFolder.c_str());
    }
  }
  (void)copyResourceFile(iconFolder, images, "appIcon.png", "appIcon.png");
  if (!copyResourceFile(iconFolder, images, "appIcon2x.png", "appIcon2x.png")) {
    (void)copyResourceFile(iconFolder, images, "appIcon.png", "appIcon2x.png");
  }
  copyCarouselFolder(Join(iconFolder, kCarouselFolder));
}

// VAD install: the carousel comes zipped with the application's resources;
// the icons, configuration file and carousel are gathered in "preserve" and
// kept in the product icon folder.
void ViewMediatorBase::copyVADResources(const std::string& iconFolder) {
  std::string resources = getResourcesDirectoryInTemp();
  std::string archive = Join(resources, "carousel.zip");
  if (FileUtils::PathExists(archive)) {
    velna::PackageDownloadManager::UnzipHandler unzip(archive.c_str());
    if (!unzip.unzip(false)) {
      VORERaruz::UtilLog(30, kComponent, "Failed to extract %s", archive.c_str());
    }
  }
  std::string carousel = Join(resources, kCarouselFolder);
  std::string index = Join(carousel, "index.html");
  if (FileUtils::PathExists(index)) {
    resourcePathMap_[kCarouselHtmlKey] = StringUtils::NativeToUTF8(index);
  }
  std::string preserve = Join(resources, kPreserveFolder);
  CopyKeepingExisting(Join(resources, "Config.xml"), Join(preserve, "Config.xml"));
  if (!iconFolder.empty()) MakeFolder(Join(iconFolder, kCarouselFolder));
  CopyFolder(carousel, Join(preserve, kCarouselFolder));
  if (!iconFolder.empty()) CopyFolder(preserve, iconFolder);
}

void ViewMediatorBase::copySuiteResources() {
  std::string resources = getResourcesDirectoryInTemp();
  std::string media;
  if (!applicationMediaFolder(media)) {
    VORERaruz::UtilLog(40, kComponent, "Failed to get current application directory path.");
    return;
  }
  copyCarouselFolder(Join(Join(media, "resources"), kCarouselFolder));
  std::string images = Join(resources, kImagesFolder);
  const std::pair<const char*, const char*> suiteIcons[] = {{"Size88x84", "appIcon.png"},
                                                            {"Size176x168", "appIcon2x.png"}};
  for (const auto& [key, target] : suiteIcons) {
    auto icon = metaData_->icons.find(key);
    std::string folder, name;
    if (icon == metaData_->icons.end() || !SplitIconPath(icon->second, folder, name)) {
      VORERaruz::UtilLog(30, kComponent, "No usable suite icon %s", key);
      continue;
    }
    (void)copyResourceFile(Join(media, folder), images, name, target);
  }

  std::string icons;
  if (!iconsFolder(icons)) return;
  static const char* const kSizeKeys[] = {"Size20x19", "Size32x32", "Size44x42",
                                          "Size64x64", "Size88x84", "Size176x168"};
  for (auto product = metaData_->productsBegin(); product != metaData_->productsEnd();
       ++product) {
    const ESDProductInfo& info = **product;
    bool plain = !info.sapCode.empty() && IsSafeFileNamePart(info.sapCode) &&
                 IsSafeFileNamePart(info.codexVersion) && IsSafeFileNamePart(info.platform);
    std::string kept =
        plain ? Join(icons, info.sapCode + "_" + info.codexVersion + "_" + info.platform) : "";
    for (const char* key : kSizeKeys) {
      auto icon = info.icons.find(key);
      std::string folder, name;
      if (icon == info.icons.end() || icon->second.empty()) continue;
      if (!SplitIconPath(icon->second, folder, name)) {
        VORERaruz::UtilLog(40, kComponent, "Refused icon path %s", icon->second.c_str());
        continue;
      }
      std::string source = Join(media, folder);
      // The page finds the image at the same relative path.
      (void)copyResourceFile(source, folder.empty() ? resources : Join(resources, folder), name,
                             name);
      if (kept.empty()) continue;
      if (std::string(key) == "Size88x84")
        (void)copyResourceFile(source, kept, name, "appIcon.png");
      if (std::string(key) == "Size176x168") {
        (void)copyResourceFile(source, kept, name, "appIcon2x.png");
      }
    }
  }
}
