#pragma once

#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"

// Checks of the data that the elevated copy receives from the user's
// process, and the private, verified copies of what it loads or runs as
// root. The elevated copy trusts nothing of a message: paths must be plain
// absolute paths inside the folders an action may use, and a library or an
// installer is checked and run from a copy in a folder that only this
// process can write, so nobody can swap the file between the check and its
// use.
//
// No state; any thread. Nothing throws.
namespace helper_data {

// Longest path, argument and list that an action may carry.
inline constexpr size_t kMaxPathLength = 4096;
inline constexpr size_t kMaxArgumentLength = 8192;
inline constexpr size_t kMaxListEntries = 256;

// An absolute path of at most kMaxPathLength bytes, without control
// characters and without "." or ".." components.
bool IsPlainAbsolutePath(const std::string& path);

// `path` resolved (links followed; it must exist) into `resolved` when the
// result lies inside one of `folders` (each resolved too) or is one of them.
bool ResolveInside(const std::string& path, const std::vector<std::string>& folders,
                   std::string& resolved);

// An install folder an action may name: a plain absolute path other than
// "/" (the folder that receives the product: the applications folder is a
// usual one). Empty counts as valid: the action then uses its default.
bool IsAcceptableInstallLocation(const std::string& path);

// A language code such as "en_US": 1 to 32 letters, digits, "_" or "-".
// Empty counts as valid.
bool IsAcceptableLanguage(const std::string& language);

// True when every EsdDirectory of the product and of its dependencies in the
// DriverInfo text is empty or a plain absolute path inside `mediaFolder`.
// False (with `problem` naming the value) otherwise, or when the text does
// not parse.
bool CheckEsdDirectories(const std::string& driverXml, const std::string& mediaFolder,
                         std::string& problem);

// A copy of one file, with its detached signature, in a fresh private folder
// of this process (0700, in the temporary folder), whose signature has been
// verified there. The folder is removed with the object.
class VerifiedCopy {
 public:
  VerifiedCopy() = default;
  ~VerifiedCopy();
  VerifiedCopy(const VerifiedCopy&) = delete;
  VerifiedCopy& operator=(const VerifiedCopy&) = delete;

  // Copies the regular file `source` (and `source`.p7s) and verifies the
  // copy's signature (NXBSUtils::verifyFileSignature). `executable` makes
  // the copy 0700, else 0600. False with `error` set on any failure; nothing
  // is left behind then.
  [[nodiscard]] bool make(const std::string& source, bool executable, std::string& error);

  // After a failed make(): true when the copy was made and its signature
  // (missing or not verifying) failed it; false when the copy itself could
  // not be made (no private folder, a full disk, a source that is not a
  // readable regular file).
  bool signatureFailed() const { return signatureFailed_; }

  // The verified copy; empty before a successful make().
  const std::string& path() const { return path_; }

 private:
  void remove();

  // "VelnaVerified-XXXXXX": the names of the folders of verified copies.
  static constexpr const char* kVerifiedPrefix = "VelnaVerified-";

  std::string folder_;
  std::string path_;
  bool signatureFailed_ = false;
  // Marks folder_ in use (a run folder, foundation/files/run_folder.h).
  velna::ScopedFd inUse_;
};

}  // namespace helper_data
