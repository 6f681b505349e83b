// The code-signing chain of a file or bundle and the test of its leaf.

#include <sys/stat.h>

#include <cctype>
#include <mutex>

#include "foundation/codesign/code_signature.h"
#include "foundation/codesign/crypt_utils.h"
#include "foundation/system/sandbox_root.h"

namespace VORERaruz {
namespace {

constexpr char kSeparator[] = "{|}";

// Function-local statics are built on first use, so the path can be set or read even while other
// static objects are being initialised.
std::mutex& TrustMutex() {
  static std::mutex mutex;
  return mutex;
}

// Touch this only with TrustMutex held. Empty means that no path is configured.
std::string& ConfiguredTrustBundle() {
  static std::string path;
  return path;
}

bool IsWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether `needle` occurs in `text` with no letter or digit right before or
// after it.
bool ContainsWord(const std::string& text, const std::string& needle) {
  // The search resumes one character after a rejected hit, so in "notvelna inc, velna inc" the
  // second occurrence is still found.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    bool startOk = at == 0 || !IsWordCharacter(text[at - 1]);
    size_t end = at + needle.size();
    bool endOk = end == text.size() || !IsWordCharacter(text[end]);
    if (startOk && endOk) return true;
  }
  return false;
}

}  // namespace

void CryptUtils::SetTrustBundlePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(TrustMutex());
  ConfiguredTrustBundle() = path;
}

// Returns a copy, which stays valid after the lock is released. The default is re-rooted at every
// call, so it follows the current sandbox root.
std::string CryptUtils::TrustBundlePath() {
  std::lock_guard<std::mutex> lock(TrustMutex());
  if (!ConfiguredTrustBundle().empty()) return ConfiguredTrustBundle();
  return ReRootPath(kDefaultTrustBundle);
}

void CryptUtils::GetCANameChain(const std::string& path, std::string& chain) {
  struct stat info {};
  if (path.empty() || stat(path.c_str(), &info) != 0) return;
  std::vector<std::string> names;
  std::string error;
  // Names are appended only after the whole verification has succeeded; on failure `chain` stays
  // as it was.
  if (!velna::codesign::VerifyPath(path, TrustBundlePath(), names, error)) return;
  for (const std::string& name : names) {
    if (!chain.empty()) chain += kSeparator;
    chain += name;
  }
}

int CryptUtils::GetFileDSCANameChain(const std::string& path, std::string& chain) {
  chain.clear();
  GetCANameChain(path, chain);
  return chain.empty() ? 1 : 0;
}

bool CryptUtils::VerifyVelnaChainCertificate(const std::string& chain) {
  // Without a separator, find gives npos and substr takes the whole text.
  std::string leaf = chain.substr(0, chain.find(kSeparator));
  std::string normalised;
  for (char c : leaf) {
    if (c == ',' || c == '.') continue;
    normalised += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Each form needs its own entry: "velna systems inc" is no whole word inside "velna systems
  // incorporated", where an "o" follows.
  for (const char* company : {"velna systems incorporated", "velna systems inc", "velna inc"}) {
    if (ContainsWord(normalised, company)) return true;
  }
  return false;
}

}  // namespace VORERaruz
