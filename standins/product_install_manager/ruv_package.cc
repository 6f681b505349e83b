/*
 * Builds a folder that can be served as a package site: a ZIP of the library, the validation data
 * for that ZIP, a manifest pointing at both, and the applications answer pointing at the manifest.
 * The order matters, because the size and the validation data are taken from the finished ZIP and
 * the size is then written into both documents. The first failure stops the work with a message in
 * `error`, and files written before it stay in the folder.
 */
#include "standins/product_install_manager/ruv_package.h"

#include <minizip/zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "package_manager/validation/md5_validator.h"

namespace ruv_standin {
namespace {

namespace fs = std::filesystem;

// False means the file could not be opened; an empty file succeeds with an empty `out`.
bool ReadAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The result of making the folders can be ignored: if they are missing the stream fails to open,
// and the flush at the end then reports false.
bool WriteAll(const std::string& path, const std::string& text) {
  std::error_code ignored;
  fs::create_directories(fs::path(path).parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Lets a unique_ptr own the archive. zipClose writes the central directory, which readers need to
// find the entries.
struct ZipCloser {
  void operator()(void* zip) const { (void)zipClose(zip, nullptr); }
};

bool AddEntry(void* zip, const std::string& name, const std::string& data, unsigned mode) {
  zip_fileinfo info{};
  // The upper 16 bits carry the Unix mode, with 0100000 marking a regular file: 0755 becomes
  // 0100755, or 0x81ED, and is stored as 0x81ED0000.
  info.external_fa = static_cast<uLong>(0100000 | mode) << 16;
  // Made by Unix (3), so that the mode above counts.
  if (zipOpenNewFileInZip4(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                           Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                           Z_DEFAULT_STRATEGY, nullptr, 0, 3, 0) != ZIP_OK) {
    return false;
  }
  const bool written =
      zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK;
  // The close comes first in the condition so that the entry is closed even when its write failed.
  return zipCloseFileInZip(zip) == ZIP_OK && written;
}

// The ZIP entry `name` in `folder` ("" is the top of the package).
std::string EntryName(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// `cdnBase` is joined to paths that begin with a slash, so it should not end in one. It goes in
// unescaped and must hold no XML special characters.
std::string Manifest(const std::string& cdnBase, uint64_t size) {
  return "<manifest><version>1.0</version><asset_list><asset>"
         "<asset_type>ZIP</asset_type>"
         "<asset_path>" +
         cdnBase + "/vidor/VelnaRUV.zip</asset_path><validation_data>" + cdnBase +
         "/vidor/VelnaRUV.xml</validation_data><sequence_no>1</sequence_no><asset_size>" +
         std::to_string(size) +
         "</asset_size><actions><action><name>extract</name><sequence_no>1</sequence_no>"
         "</action></actions></asset></asset_list></manifest>\n";
}

// Here the manifest is given as a path without the base, which stands once in the secure element,
// whereas Manifest writes full addresses. Both applications get the same version and size.
std::string Applications(const std::string& cdnBase, const std::string& version,
                         uint64_t size) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<applications>"
         "<cdn><secure>" +
         cdnBase +
         "</secure></cdn>"
         "<application><name>VIDOR</name><packageSets><packageSet><packages><package>"
         "<version>" +
         version + "</version><manifestUrl>/vidor/manifest.xml</manifestUrl><assetSize>" +
         std::to_string(size) +
         "</assetSize></package></packages></packageSet></packageSets></application>"
         "<application><name>Vorella</name><version>" +
         version + "</version><packageSets><packageSet><packages><package><assetSize>" +
         std::to_string(size) +
         "</assetSize></package></packages></packageSet></packageSets></application>"
         "</applications>\n";
}

}  // namespace

bool WritePackageSite(const std::string& library, const std::string& version,
                      const std::string& cdnBase, const std::string& site, std::string& error,
                      const PackageLayout& layout) {
  std::string libraryBytes;
  if (!ReadAll(library, libraryBytes)) {
    error = "cannot read " + library;
    return false;
  }
  const std::string zipPath = site + "/vidor/VelnaRUV.zip";
  std::error_code created;
  fs::create_directories(site + "/vidor", created);
  {
    // Owned by this inner block, so the archive is closed and complete before its size and
    // validation data are taken below.
    std::unique_ptr<void, ZipCloser> zip(zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE));
    if (!zip) {
      error = "cannot create " + zipPath;
      return false;
    }
    std::string signature;
    // The signature is optional: without a .p7s file beside the library, the package simply
    // carries none.
    const bool hasSignature = ReadAll(library + ".p7s", signature);
    bool ok = true;
    for (const std::string& folder : layout.libraryFolders) {
      // Once `ok` is false, nothing more is added. Folders "" and "a" give the entries
      // "VelnaRUV.dylib" and "a/VelnaRUV.dylib", each followed by its signature if there is one.
      ok = ok && AddEntry(zip.get(), EntryName(folder, "VelnaRUV.dylib"), libraryBytes, 0755) &&
           (!hasSignature ||
            AddEntry(zip.get(), EntryName(folder, "VelnaRUV.dylib.p7s"), signature, 0644));
    }
    for (const std::string& folder : layout.markerFolders) {
      ok = ok && AddEntry(zip.get(), EntryName(folder, "VelnaRUV.ruvx"),
                          "VelnaRUV " + version + "\n", 0644);
    }
    if (!ok) {
      error = "cannot write " + zipPath;
      return false;
    }
  }
  std::error_code sized;
  const uint64_t size = fs::file_size(zipPath, sized);
  velna::PackageDownloadManager::MD5Validator validator;
  // `sized` is tested first, so a ZIP whose size could not be read is not processed further.
  if (sized || !validator.createSignatureFile(zipPath, site + "/vidor/VelnaRUV.xml",
                                              kValidationSegmentSize)) {
    error = "cannot write the validation data of " + zipPath;
    return false;
  }
  // WriteAll makes the core/v1 folder itself; only the vidor folder was made above.
  if (!WriteAll(site + "/vidor/manifest.xml", Manifest(cdnBase, size)) ||
      !WriteAll(site + "/core/v1/applications", Applications(cdnBase, version, size))) {
    error = "cannot write the manifest or the applications answer in " + site;
    return false;
  }
  return true;
}

}  // namespace ruv_standin
