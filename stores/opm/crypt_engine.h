#pragma once

#include <string>
#include <vector>

// Value protection of the preferences store: AES-256 in CBC mode with PKCS#7
// padding, ciphertext as upper-case hexadecimal text, and the derivation of
// the store's three keys from machine data and the user name.

enum CE_EncryptionType : int {
  CE_ENCRYPTION_DEFAULT = 0,  // taken as CE_ENCRYPTION_AES_CBC by initialize
  CE_ENCRYPTION_AES_CBC = 1,
};

enum CE_HashType : int {
  CE_HASH_SHA256 = 1,
  CE_HASH_MD5 = 3,
};

// Results of encrypt and decrypt.
enum CE_Result : int {
  CE_OK = 0,
  CE_NOT_INITIALIZED_OR_REFUSED = 1,
  CE_NO_KEY = 2,
  CE_EMPTY_INPUT = 3,
  CE_ENCRYPT_FAILED = 4,
  CE_DECRYPT_FAILED = 5,  // wrong key or damaged text
  CE_NOT_AES = 6,         // the output is a copy of the input
};

// One engine per operation or value; not shared between threads. Keys are
// raw bytes handled with their length (they may hold NUL bytes).
class CryptEngine {
 public:
  CryptEngine(CE_EncryptionType type, const std::string& key);

  // Sets the type (0 becomes 1) and, when `key` is not empty, the key. With
  // no key at all the default key is derived. False when that fails.
  [[nodiscard]] bool initialize(CE_EncryptionType type, const std::string& key);

  // `plain` up to its first NUL byte -> upper-case hexadecimal ciphertext.
  [[nodiscard]] int encrypt(const std::string& plain, std::string& out);

  // Hexadecimal ciphertext -> the plain text, as raw bytes. A text that
  // does not decrypt under the key (bad padding) gives CE_DECRYPT_FAILED.
  // Valid padding is all a wrong key needs to pass at times (about one
  // time in 256): IsPlainText tells a likely value from such garbage.
  [[nodiscard]] int decrypt(const std::string& cipherHex, std::string& out);

  // True when `text` is well-formed UTF-8 without NUL bytes, as the values
  // that the store's programs write are.
  [[nodiscard]] static bool IsPlainText(const std::string& text);

  // Upper-case hexadecimal SHA-256 (type 1) or MD5 (type 3) digest of the
  // text's bytes. 0 on success, 1 for an empty text, 4 when hashing failed;
  // other types leave `out` unchanged and return 1.
  [[nodiscard]] int getHashStringForType(CE_HashType type, const std::string& text,
                                         std::string& out);

  // Key derivation: seed and user name merged, jumbled, encrypted under the
  // program's fixed key, hashed with SHA-256 and folded to 32 bytes.
  [[nodiscard]] static bool generateKeyInternal(std::string seed, std::string& key);
  // key1 from the platform serial number (raw: the serial itself).
  [[nodiscard]] static bool generateKey1(std::string& key, bool raw);
  // key2 from the machine signature (raw: the signature itself).
  [[nodiscard]] static bool generateKey2(std::string& key, bool raw);
  // The default key from the program's fixed number.
  [[nodiscard]] static bool generateKey(std::string& key);
  // Fills the process-wide list of platform serial numbers when it is empty.
  [[nodiscard]] static bool GenerateHDSerialList();

 private:
  // The checks both directions share: CE_OK to go on; otherwise the result
  // to return (a non-AES engine passes `input` through to `out`).
  int checkBeforeTransform(const std::string& input, bool encrypting, std::string& out) const;

  CE_EncryptionType type_;
  std::string key_;
  bool initialized_ = false;
};

// Swaps characters 0 and 1, 2 and 3, ...; an odd last one stays. True.
bool jumbleStr(std::string& text);
// First half of a, first half of b, rest of a, rest of b, appended to `out`.
bool mergeArrays(std::string& a, std::string& b, std::string& out);
// Two upper-case hexadecimal digits per byte, NUL-terminated.
bool utilCharStr2HexStr(const unsigned char* bytes, char* hex, int count);
// `count` bytes from 2 x `count` upper-case hexadecimal digits.
void utilHexStr2CharStr(const char* hex, unsigned char* bytes, int count);
// Appends the platform serial number to `list`.
bool utilGetHardDiskSerialNumber(std::vector<std::string>& list);
// The name of the user the process runs as.
bool utilGetUserName(std::string& name);
