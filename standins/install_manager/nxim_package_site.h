#pragma once

#include <string>

// A product package as the stand-in product CDN serves it to the stand-in
// install-manager library (nxim_download.h): beside "<folder>/<SAPCode>.zip"
//   <SAPCode>.xml    the validation data (MD5 of every 2 MiB segment)
//   manifest.xml     the manifest: one ZIP asset, the package and its
//                    validation data named relative to the folder, no
//                    actions (the entries are extracted while downloading)
// and, made by `tools/velna-media sign`, the signature <SAPCode>.zip.p7s.
namespace nxim_standin {

// The segment size of the validation data: the download engine's default.
inline constexpr unsigned kPackageSegmentSize = 2097152;

// Writes the validation data and the manifest beside the ZIP at `zipPath`.
// False with `error` set when the ZIP cannot be read or a file written.
bool WritePackageSite(const std::string& zipPath, std::string& error);

}  // namespace nxim_standin
