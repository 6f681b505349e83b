/*
 * Holds the process-wide set of three keys behind one mutex. GenerateOpmKeys fills the empty ones
 * through CryptEngine, and CurrentOpmKeys hands out a copy, in which a key that was not derived is
 * an empty string.
 */
#include "stores/opm/internal/key_cache.h"

#include <mutex>

#include "foundation/logging/util_log.h"
#include "stores/common/store_log.h"
#include "stores/opm/crypt_engine.h"

namespace velna::stores {
namespace {

constexpr char kComponent[] = "OPM";

// Made by static initialisation; never destroyed before other statics use
// them because nothing runs at exit.
std::mutex g_keyMutex;
OpmKeys g_keys;

}  // namespace

void GenerateOpmKeys() {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  (void)CryptEngine::GenerateHDSerialList();  // a failure is logged there
  // Each key is tried on its own, so one failure does not stop the others. A failed key stays
  // empty and is tried again on the next call.
  if (g_keys.key1.empty()) {
    std::string key;
    if (CryptEngine::generateKey1(key, false)) {
      g_keys.key1 = key;
      VORERaruz::UtilLog(kLogTrace, kComponent, "key1 found");
    } else {
      VORERaruz::UtilLog(kLogWarn, "CryptEngine", "Failed in key1 generation");
    }
  }
  if (g_keys.key2.empty()) {
    std::string key;
    if (CryptEngine::generateKey2(key, false)) {
      g_keys.key2 = key;
      VORERaruz::UtilLog(kLogTrace, kComponent, "key2 found");
    } else {
      VORERaruz::UtilLog(kLogError, kComponent, "Failed in key2 generation");
    }
  }
  if (g_keys.defaultKey.empty()) {
    std::string key;
    if (CryptEngine::generateKey(key)) {
      g_keys.defaultKey = key;
    } else {
      VORERaruz::UtilLog(kLogError, kComponent, "Failed in default key generation");
    }
  }
}

OpmKeys CurrentOpmKeys() {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  return g_keys;
}

void ResetOpmKeys() {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  g_keys = OpmKeys{};
  // Cleared along with the keys, or key1 would be derived again from the old serial. The key lock
  // is taken before the list's lock, as in GenerateOpmKeys.
  ClearPlatformSerialList();
}

}  // namespace velna::stores
