/*
 * Encrypts and decrypts text values with AES-CBC, hashes text, and derives 32-byte keys from
 * machine data and the user name. An engine is constructed, then initialize settles its type and
 * key, and from then on encrypt and decrypt get past checkBeforeTransform into the Crypto++ filter
 * chains. The static key functions differ in their seed and, unless raw output is asked for, end
 * in generateKeyInternal. The list of platform serial numbers is process-wide and is touched under
 * one mutex.
 */
#include "stores/opm/crypt_engine.h"

// Must come before md5.h is included: it is what makes the class reachable as CryptoPP::Weak::MD5,
// the name getHashStringForType uses.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <mutex>

#include "foundation/logging/util_log.h"
#include "foundation/strings/utf8.h"
#include "stores/common/machine_sources.h"
#include "stores/common/store_log.h"
#include "stores/opm/internal/key_cache.h"
#include "stores/opm/machine_signature.h"

using velna::stores::kLogTrace;
using velna::stores::kLogWarn;

namespace {

constexpr char kComponent[] = "CryptEngine";
constexpr char kOpmComponent[] = "OPM";
constexpr size_t kBlockSize = 16;
// A 32-byte key selects AES-256. It is also half of the 64 hexadecimal digits of a SHA-256 digest,
// which the folding in generateKeyInternal relies on.
constexpr size_t kDerivedKeyLength = 32;

// The program's fixed key material. Changing any of these makes every stored
// value unreadable (such values are then deleted on read).
std::string FixedIntermediateKey() {
  // 24 characters, jumbled before use.
  return std::string("7qLsVe3nRz0kWx2pTf9hBm4c");
}
uint32_t DefaultKeySeed() { return 2718281829u; }
// Both directions build this same block-sized value, so the ciphertext carries no vector of its
// own.
std::string InitialisationVector() {
  return std::string(kBlockSize, static_cast<char>('A' + 21));
}

std::mutex& SerialListMutex() {
  static std::mutex mutex;
  return mutex;
}
// Hold SerialListMutex for as long as the returned reference is in use.
std::vector<std::string>& SerialList() {
  static std::vector<std::string> list;
  return list;
}

}  // namespace

// After this, the next GenerateHDSerialList or generateKey1 asks the machine sources again.
// ResetOpmKeys calls it with the key lock held, so nothing here may take that lock.
void ClearPlatformSerialList() {
  std::lock_guard<std::mutex> lock(SerialListMutex());
  SerialList().clear();
}

namespace {

// c_str() ends at the first NUL, so the five bytes "ab\0cd" become "ab".
std::string UpToNul(const std::string& text) { return std::string(text.c_str()); }

// A first screen only: 8 bytes pass here, but AES takes 16, 24 or 32, and SetKeyWithIV throws for
// the rest.
bool ValidKeyLength(const std::string& key) { return !key.empty() && key.size() % 8 == 0; }

}  // namespace

// Steps through the text one UTF-8 sequence at a time. A length of 0 has to end the loop, since
// `i` would no longer advance. An empty text counts as plain.
bool CryptEngine::IsPlainText(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    uint32_t code = 0;
    const size_t length = VORERaruz::Utf8SequenceAt(text, i, code);
    if (length == 0 || code == 0) return false;
    i += length;
  }
  return true;
}

namespace {

// Tells the callers which step failed: encrypt and decrypt turn kBadInput and kBadKey into
// CE_NOT_INITIALIZED_OR_REFUSED, and kFailed into the failure code of their own direction.
enum class AesStep { kOk, kBadInput, kBadKey, kFailed };

// AES-CBC with PKCS#7 padding; `plain` -> upper-case hexadecimal text.
AesStep AesEncryptHex(const std::string& plain, const std::string& key, std::string& out,
                      std::string& error) {
  if (plain.empty() || plain[0] == '\0') {
    error = "No valid Plain String Length";
    return AesStep::kBadInput;
  }
  if (!ValidKeyLength(key)) {
    error = "No valid Key Length";
    return AesStep::kBadKey;
  }
  std::string iv = InitialisationVector();
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryptor;
  try {
    encryptor.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                           reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size());
  } catch (const CryptoPP::Exception& e) {
    error = e.what();
    return AesStep::kBadKey;
  }
  try {
    std::string hex;
    // The `true` pumps the whole text through and ends the message inside the constructor, so
    // `hex` is complete on the next line. Each filter owns the one passed to it with `new`.
    // Padding adds 1 to 16 bytes: 15 bytes become one block (32 digits), 16 bytes become two (64
    // digits).
    CryptoPP::StringSource source(
        plain, true,
        new CryptoPP::StreamTransformationFilter(
            encryptor, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true)));
    out = hex;
  } catch (const CryptoPP::Exception& e) {
    error = e.what();
    return AesStep::kFailed;
  }
  return AesStep::kOk;
}

// Upper-case hexadecimal text -> bytes -> AES-CBC decryption, padding checked.
AesStep AesDecryptHex(const std::string& cipherHex, const std::string& key, std::string& out,
                      std::string& error) {
  if (cipherHex.empty() || cipherHex[0] == '\0') {
    error = "No valid Encrypted String Length";
    return AesStep::kBadInput;
  }
  if (!ValidKeyLength(key)) {
    error = "No valid Key Length";
    return AesStep::kBadKey;
  }
  std::string iv = InitialisationVector();
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryptor;
  try {
    decryptor.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                           reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size());
  } catch (const CryptoPP::Exception& e) {
    error = e.what();
    return AesStep::kBadKey;
  }
  // Two digits make one byte; an odd last digit is dropped, so 33 digits give 16 bytes.
  int count = static_cast<int>(cipherHex.size() / 2);
  std::string bytes(static_cast<size_t>(count), '\0');
  // The conversion reports no errors. A bad digit just yields a different byte, which is left for
  // the decryption below to trip over.
  utilHexStr2CharStr(cipherHex.c_str(), reinterpret_cast<unsigned char*>(bytes.data()), count);
  try {
    // Decrypted into a local first, because the filter may pass on earlier blocks before it throws
    // for bad padding or for a length that is not a multiple of 16. `out` is then left as it was.
    std::string plain;
    CryptoPP::StringSource source(
        bytes, true,
        new CryptoPP::StreamTransformationFilter(decryptor, new CryptoPP::StringSink(plain)));
    out = plain;
  } catch (const CryptoPP::Exception& e) {
    error = e.what();
    return AesStep::kFailed;
  }
  return AesStep::kOk;
}

}  // namespace

// A key given here is not enough to start work: the engine refuses until initialize has succeeded.
CryptEngine::CryptEngine(CE_EncryptionType type, const std::string& key)
    : type_(type), key_(key) {}

// A non-empty `key` replaces the constructor's key, an empty one keeps it, and the default key is
// derived only when both are empty. Key length is not checked here, so "12345" is accepted now and
// refused by encrypt and decrypt.
bool CryptEngine::initialize(CE_EncryptionType type, const std::string& key) {
  type_ = type == CE_ENCRYPTION_DEFAULT ? CE_ENCRYPTION_AES_CBC : type;
  if (!key.empty()) key_ = key;
  if (key_.empty() && !generateKey(key_)) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "Failed in key generation");
    return false;
  }
  initialized_ = true;
  return true;
}

// The order decides the result: an empty input gives CE_EMPTY_INPUT even on an engine that was
// never initialised. `out` is written only for a type other than AES.
int CryptEngine::checkBeforeTransform(const std::string& input, bool encrypting,
                                      std::string& out) const {
  if (input.empty()) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "invalid arguments to cryptEngine %s",
                       encrypting ? "encrypt" : "decrypt");
    return CE_EMPTY_INPUT;
  }
  if (!initialized_) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "CryptEngine is not initialized...");
    return CE_NOT_INITIALIZED_OR_REFUSED;
  }
  if (key_.empty()) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "key should be set before proceeding for %s...",
                       encrypting ? "encryption" : "decryption");
    return CE_NO_KEY;
  }
  // Since initialize turns type 0 into 1, this is reached with other values, such as 7, and hands
  // the input back unencrypted.
  if (type_ != CE_ENCRYPTION_AES_CBC) {
    out = input;
    return CE_NOT_AES;
  }
  return CE_OK;
}

int CryptEngine::encrypt(const std::string& plain, std::string& out) {
  if (const int refused = checkBeforeTransform(plain, true, out); refused != CE_OK) {
    return refused;
  }
  std::string error;
  // The cut at the first NUL can leave nothing: "\0x" passes the emptiness check above, becomes ""
  // here and comes back as kBadInput.
  switch (AesEncryptHex(UpToNul(plain), key_, out, error)) {
    case AesStep::kOk:
      return CE_OK;
    case AesStep::kBadInput:
      VORERaruz::UtilLog(kLogWarn, kComponent,
                         "While encrypting ...failed to set plain string  error: %s",
                         error.c_str());
      return CE_NOT_INITIALIZED_OR_REFUSED;
    case AesStep::kBadKey:
      VORERaruz::UtilLog(kLogWarn, kComponent,
                         "While encrypting ...failed to set key  error: %s", error.c_str());
      return CE_NOT_INITIALIZED_OR_REFUSED;
    case AesStep::kFailed:
      break;
  }
  VORERaruz::UtilLog(kLogWarn, kComponent, "Failed to encrypt data  error: %s", error.c_str());
  return CE_ENCRYPT_FAILED;
}

int CryptEngine::decrypt(const std::string& cipherHex, std::string& out) {
  if (const int refused = checkBeforeTransform(cipherHex, false, out); refused != CE_OK) {
    return refused;
  }
  std::string error;
  std::string plain;
  switch (AesDecryptHex(cipherHex, key_, plain, error)) {
    case AesStep::kOk:
      out = plain;
      return CE_OK;
    case AesStep::kBadInput:
      VORERaruz::UtilLog(kLogWarn, kComponent,
                         "While decrypting ...failed to set encrypt key  error: %s",
                         error.c_str());
      return CE_NOT_INITIALIZED_OR_REFUSED;
    case AesStep::kBadKey:
      VORERaruz::UtilLog(kLogWarn, kComponent,
                         "While decrypting ...failed to set key  error: %s", error.c_str());
      return CE_NOT_INITIALIZED_OR_REFUSED;
    // Covers a wrong key, a damaged text and a length that is not whole blocks; the three are not
    // told apart.
    case AesStep::kFailed:
      break;
  }
  VORERaruz::UtilLog(kLogWarn, kComponent, "Failed in error: %s", error.c_str());
  return CE_DECRYPT_FAILED;
}

// Uses neither the key nor the initialised flag, so it works on an engine that has only been
// constructed.
int CryptEngine::getHashStringForType(CE_HashType type, const std::string& text,
                                      std::string& out) {
  if (text.empty()) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "Invalid arguments to getHashStringForType");
  }
  if (type != CE_HASH_SHA256 && type != CE_HASH_MD5) {
    VORERaruz::UtilLog(kLogWarn, kComponent, " Unsupported Hash type to getHashStringForType");
    return CE_NOT_INITIALIZED_OR_REFUSED;
  }
  if (text.empty()) {
    VORERaruz::UtilLog(kLogWarn, kComponent,
                       "While hashing ...failed to set plain string  error: %s",
                       "Error during plain text assign");
    return CE_NOT_INITIALIZED_OR_REFUSED;
  }
  try {
    std::string hex;
    if (type == CE_HASH_SHA256) {
      // The filter keeps a reference to `hash`, so `hash` is declared first and outlives `source`.
      CryptoPP::SHA256 hash;
      CryptoPP::StringSource source(
          text, true,
          new CryptoPP::HashFilter(
              hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true)));
    } else {
      CryptoPP::Weak::MD5 hash;
      CryptoPP::StringSource source(
          text, true,
          new CryptoPP::HashFilter(
              hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true)));
    }
    out = hex;
  } catch (const CryptoPP::Exception& e) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "Failed to hash data  error: %s", e.what());
    return CE_ENCRYPT_FAILED;
  }
  return CE_OK;
}

// The same seed and user name give the same key each time, and `key` is written only on success.
// With seed "abcd" and user "xyz", merging gives "abxcdyz" and jumbling turns that into "bacxydz",
// which is what gets encrypted.
bool CryptEngine::generateKeyInternal(std::string seed, std::string& key) {
  std::string user;
  if (!utilGetUserName(user)) {
    VORERaruz::UtilLog(kLogWarn, kOpmComponent,
                       " Failed in getting user name while generating key");
    return false;
  }
  std::string merged;
  mergeArrays(seed, user, merged);
  jumbleStr(merged);

  // Jumbling keeps the length at 24 bytes, a size AES accepts, so this step runs as AES-192.
  std::string fixedKey = FixedIntermediateKey();
  jumbleStr(fixedKey);
  std::string hex;
  std::string error;
  switch (AesEncryptHex(merged, fixedKey, hex, error)) {
    case AesStep::kOk:
      break;
    case AesStep::kBadInput:
      VORERaruz::UtilLog(kLogWarn, kComponent,
                         "While encrypting ...failed to set plain string  error: %s",
                         error.c_str());
      return false;
    case AesStep::kBadKey:
      VORERaruz::UtilLog(kLogWarn, kComponent,
                         "While encrypting ...failed to set key  error: %s", error.c_str());
      return false;
    case AesStep::kFailed:
      VORERaruz::UtilLog(kLogWarn, kComponent, "Failed to encrypt data  error: %s",
                         error.c_str());
      return false;
  }

  CryptEngine hasher(CE_ENCRYPTION_AES_CBC, "");
  std::string digest;
  // The digest is taken over the hexadecimal text, not over the ciphertext bytes it stands for.
  if (hasher.getHashStringForType(CE_HASH_SHA256, hex, digest) != CE_OK ||
      digest.size() < 2 * kDerivedKeyLength) {
    return false;
  }
  std::string folded(kDerivedKeyLength, '\0');
  for (size_t i = 0; i < kDerivedKeyLength; ++i) {
    // Folds the two halves of the digest text character by character: 'B' (0x42) with '7' (0x37)
    // gives 0x75. Two equal characters give a zero byte, so the key must travel with its length
    // and not as a C string.
    folded[i] = static_cast<char>(digest[i] ^ digest[kDerivedKeyLength + i]);
  }
  jumbleStr(folded);
  key = folded;
  return true;
}

// Test and fill happen under one lock, so two threads cannot both append a serial.
bool CryptEngine::GenerateHDSerialList() {
  std::lock_guard<std::mutex> lock(SerialListMutex());
  if (!SerialList().empty()) return true;
  if (!utilGetHardDiskSerialNumber(SerialList())) {
    VORERaruz::UtilLog(kLogWarn, kOpmComponent, "Failed in key1 generation");
    return false;
  }
  return true;
}

bool CryptEngine::generateKey1(std::string& key, bool raw) {
  std::string seed;
  {
    // The list is filled directly because GenerateHDSerialList takes this same non-recursive
    // mutex. The block ends before the derivation, so the lock is not held during the user name
    // lookup and the encryption.
    std::lock_guard<std::mutex> lock(SerialListMutex());
    if (SerialList().empty() && !utilGetHardDiskSerialNumber(SerialList())) {
      VORERaruz::UtilLog(kLogWarn, kOpmComponent, "Failed in key1 generation");
      return false;
    }
    seed = SerialList().back();
  }
  if (raw) {
    key = seed;
    return true;
  }
  return generateKeyInternal(seed, key);
}

bool CryptEngine::generateKey2(std::string& key, bool raw) {
  // 32 characters and the closing NUL.
  char signature[33];
  if (!GenerateMachineSignature(signature)) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "Failed in getting GenerateMachineSignature");
    return false;
  }
  if (raw) {
    key = signature;
    return true;
  }
  return generateKeyInternal(signature, key);
}

bool CryptEngine::generateKey(std::string& key) {
  // The seed is the number's decimal text. The user name is still mixed in, so the default key
  // differs between users.
  return generateKeyInternal(std::to_string(DefaultKeySeed()), key);
}

bool jumbleStr(std::string& text) {
  // Comparing `i + 1` with the size avoids `size() - 1`, which would wrap for an empty text. A
  // second call restores the original.
  for (size_t i = 0; i + 1 < text.size(); i += 2) std::swap(text[i], text[i + 1]);
  return true;
}

// Halves round down: "abcd" and "xyz" split as 2+2 and 1+2, giving "abxcdyz". `out` is appended
// to, so pass it empty for a fresh result.
bool mergeArrays(std::string& a, std::string& b, std::string& out) {
  size_t halfA = a.size() / 2;
  size_t halfB = b.size() / 2;
  out.append(a, 0, halfA);
  out.append(b, 0, halfB);
  out.append(a, halfA, std::string::npos);
  out.append(b, halfB, std::string::npos);
  return true;
}

// `hex` needs room for 2 x `count` + 1 characters. The high half of a byte comes first: 0xA5
// becomes "A5".
bool utilCharStr2HexStr(const unsigned char* bytes, char* hex, int count) {
  if (!bytes || !hex || count < 0) return false;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < count; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  hex[2 * count] = '\0';
  return true;
}

// `hex` must hold at least 2 x `count` readable characters. "A5" gives 10 x 16 + 5 = 165, while
// "5a" gives 5 because the lower-case digit ends the byte. The next byte still starts at its own
// pair.
void utilHexStr2CharStr(const char* hex, unsigned char* bytes, int count) {
  if (!hex || !bytes) return;
  for (int i = 0; i < count; ++i) {
    unsigned char value = 0;
    for (int k = 0; k < 2; ++k) {
      char c = hex[2 * i + k];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        break;  // the byte ends with the digits read so far
      }
      value = static_cast<unsigned char>(value * 16 + digit);
    }
    bytes[i] = value;
  }
}

// An empty serial counts as a failure, and the list is then left unchanged.
bool utilGetHardDiskSerialNumber(std::vector<std::string>& list) {
  std::string serial;
  if (!velna::stores::CurrentMachineSources().PlatformSerialNumber(serial) || serial.empty()) {
    return false;
  }
  list.push_back(serial);
  return true;
}

bool utilGetUserName(std::string& name) {
  std::string user;
  if (!velna::stores::CurrentMachineSources().UserName(user) || user.empty()) {
    VORERaruz::UtilLog(kLogWarn, kOpmComponent, "failed in getting logon user name");
    return false;
  }
  name = user;
  return true;
}
