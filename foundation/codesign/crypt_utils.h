#pragma once

#include <cstdint>
#include <string>

namespace VORERaruz {

// The installer's trust checks and the digests they rest on: the code-signing
// chain of a file or bundle (a detached CMS signature beside it, see
// docs/platform.md), the RSA check of a signed file with message recovery,
// and MD5 / SHA-256 helpers. Static members only; nothing is shared between
// calls, so every member may be called from any thread. Nothing here logs or
// throws (except std::bad_alloc).
class CryptUtils {
 public:
  // Input of CheckSignature. The caller owns every buffer; CheckSignature
  // changes nothing in the record.
  struct CryptData {
    // 0: the file at filePath, sampled (getFilebuffer), hashed with MD5;
    // 1: the first dataSize bytes of data with MD5; 3: the same with SHA-256.
    int32_t hashType = 0;
    std::string filePath;
    std::string data;
    // hashType 0: the expected size of the file; 1 and 3: the number of bytes
    // of `data` that are hashed (at most data.size()).
    uint64_t dataSize = 0;
    // The RSA public key: modulus and exponent, unsigned big-endian.
    const unsigned char* modulus = nullptr;
    uint32_t modulusLength = 0;
    const unsigned char* exponent = nullptr;
    uint32_t exponentLength = 0;
    // RSA-PSSR (SHA-1, MGF1 with SHA-1) signature in Base64 whose recovered
    // message is the digest of the data.
    std::string signature;
  };

  // Results of CheckSignature.
  static constexpr int kSignatureValid = 0;
  static constexpr int kCryptoError = 1;
  static constexpr int kInputMissing = 2;
  static constexpr int kInvalidEncoding = 3;
  static constexpr int kFileUnreadable = 4;
  static constexpr int kSizeMismatch = 5;
  static constexpr int kDigestMismatch = 6;

  // Verifies the detached signature of the file or bundle at `path` against
  // the trust bundle (SetTrustBundlePath) and appends the names of its
  // certificate chain, leaf first, joined by "{|}" (preceded by "{|}" when
  // `chain` is not empty). Appends nothing when the path or its signature is
  // missing, the signature does not match the content, or the chain does not
  // end at a trusted root. Reads the content once; blocks while it hashes.
  static void GetCANameChain(const std::string& path, std::string& chain);

  // Empties `chain` and calls GetCANameChain: 0 when a chain was found, 1
  // otherwise.
  [[nodiscard]] static int GetFileDSCANameChain(const std::string& path, std::string& chain);

  // True when the leaf of `chain` (the text before the first "{|}") names the
  // maker's company: after lower-casing and removing "," and ".", it holds
  // "velna systems incorporated", "velna systems inc" or "velna inc" as whole
  // words. Names in the rest of the chain do not count.
  [[nodiscard]] static bool VerifyVelnaChainCertificate(const std::string& chain);

  // MD5 (16 bytes) and SHA-256 (32 bytes) of `length` bytes. `digest` becomes
  // a new zeroed array of digestLength + 1 bytes holding the digest; the
  // caller releases it with delete[]. Return 0.
  static int getHash(const unsigned char* data, uint64_t length, unsigned char*& digest,
                     unsigned int& digestLength);
  static int getSHAHash(const unsigned char* data, uint64_t length, unsigned char*& digest,
                        unsigned int& digestLength);

  // The sampled buffer of a file that the signed-file check hashes: the whole
  // file below 1 MiB, else 4,096-byte chunks at strides of 102,400 (below
  // 10 MiB), 1,024,000 (below 100 MiB) or 10,240,000 bytes; a chunk past the
  // end stays zero. The signer of such files relies on this scheme. Returns 0
  // with `buffer` a new array of bufferSize + 1 bytes (delete[] by the
  // caller), or 4 when the size cannot be read, is 0, or a read fails hard.
  static int getFilebuffer(const std::string& path, uint64_t& fileSize, unsigned char*& buffer,
                           uint64_t& bufferSize);

  // The same sampled buffer (without the trailing zero byte) of a file's
  // content already in memory, for a check that must hash exactly the bytes
  // it goes on to use.
  static std::string SampledContent(const std::string& content);

  // Checks an RSA signature with message recovery over the digest of a file
  // or buffer; see CryptData and the k* results. The recovered message must
  // equal the digest over its whole length.
  [[nodiscard]] static int CheckSignature(const CryptData& data);

  // The PEM file of trusted root certificates for GetCANameChain. The default
  // is kDefaultTrustBundle below the sandbox root. Set once at start-up (or by
  // tests) before other threads check signatures.
  static void SetTrustBundlePath(const std::string& path);
  static std::string TrustBundlePath();
  static constexpr char kDefaultTrustBundle[] = "/etc/velna/codesign-roots.pem";
};

}  // namespace VORERaruz
