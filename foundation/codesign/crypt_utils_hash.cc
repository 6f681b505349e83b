// Digests and the signed-file check (RSA signature with message recovery).

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1

#include <cryptopp/base64.h>
#include <cryptopp/cryptlib.h>
#include <cryptopp/integer.h>
#include <cryptopp/md5.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "foundation/codesign/crypt_utils.h"

namespace VORERaruz {
namespace {

constexpr uint64_t kMiB = 1048576;

// Allocates one zeroed byte more than the digest needs, so a zero always follows it. The old value
// of `digest` is overwritten, not freed. A length of 0 skips the loop and yields the digest of
// empty input.
template <typename Hash>
void Digest(const unsigned char* data, uint64_t length, unsigned char*& digest,
            unsigned int& digestLength) {
  Hash hash;
  // Update takes size_t; feed in slices so any 64-bit length works.
  uint64_t done = 0;
  while (done < length) {
    uint64_t slice = std::min<uint64_t>(length - done, 1u << 30);
    hash.Update(data + done, static_cast<size_t>(slice));
    done += slice;
  }
  digestLength = Hash::DIGESTSIZE;
  digest = new unsigned char[digestLength + 1]();
  hash.Final(digest);
}

// Chunk k is read at k * stride and stored at k * chunkLength, so the buffer holds count *
// chunkLength bytes.
struct Sampling {
  int32_t count;
  uint64_t chunkLength;
  uint64_t stride;
};

// Signer and checker must agree on these numbers; changing one invalidates existing signatures.
// For 1,048,576 bytes the stride is 102,400, the division gives 10, and 11 chunks make a buffer of
// 45,056 bytes. When the size is an exact multiple of the stride, the last chunk starts at the end
// of the file and stays zero.
Sampling SamplingForSize(uint64_t size) {
  if (size < kMiB) return {1, size, 0};
  uint64_t stride = size < 10 * kMiB ? 102400 : size < 100 * kMiB ? 1024000 : 10240000;
  return {static_cast<int32_t>(size / stride + 1), 4096, stride};
}

// The digest of the data named by the record into `digest`; 0 or the
// getFilebuffer result.
int DigestOfInput(const CryptUtils::CryptData& data, std::string& digest, uint64_t& fileSize) {
  unsigned char* bytes = nullptr;
  unsigned int length = 0;
  if (data.hashType == 0) {
    unsigned char* buffer = nullptr;
    uint64_t bufferSize = 0;
    int result = CryptUtils::getFilebuffer(data.filePath, fileSize, buffer, bufferSize);
    if (result != 0) return result;
    if (buffer == nullptr) return CryptUtils::kFileUnreadable;
    // Takes ownership before hashing, so the buffer is freed on every way out.
    std::unique_ptr<unsigned char[]> owned(buffer);
    CryptUtils::getHash(buffer, bufferSize, bytes, length);
  } else {
    // The clamp keeps a dataSize larger than the buffer from reading past its end.
    uint64_t size = std::min<uint64_t>(data.dataSize, data.data.size());
    const auto* input = reinterpret_cast<const unsigned char*>(data.data.data());
    if (data.hashType == 3) {
      CryptUtils::getSHAHash(input, size, bytes, length);
    } else {
      CryptUtils::getHash(input, size, bytes, length);
    }
  }
  std::unique_ptr<unsigned char[]> owned(bytes);
  digest.assign(reinterpret_cast<const char*>(bytes), length);
  return 0;
}

}  // namespace

int CryptUtils::getHash(const unsigned char* data, uint64_t length, unsigned char*& digest,
                        unsigned int& digestLength) {
  Digest<CryptoPP::Weak::MD5>(data, length, digest, digestLength);
  return 0;
}

int CryptUtils::getSHAHash(const unsigned char* data, uint64_t length, unsigned char*& digest,
                           unsigned int& digestLength) {
  Digest<CryptoPP::SHA256>(data, length, digest, digestLength);
  return 0;
}

int CryptUtils::getFilebuffer(const std::string& path, uint64_t& fileSize,
                              unsigned char*& buffer, uint64_t& bufferSize) {
  struct stat info {};
  // An empty file is refused here, while SampledContent turns empty content into an empty string.
  if (stat(path.c_str(), &info) != 0 || info.st_size <= 0) return kFileUnreadable;
  fileSize = static_cast<uint64_t>(info.st_size);
  Sampling sampling = SamplingForSize(fileSize);
  bufferSize = static_cast<uint64_t>(sampling.count) * sampling.chunkLength;
  // Zero-filled, because a chunk that reaches past the end of the file is read only in part and
  // the rest must be zeros.
  std::unique_ptr<unsigned char[]> data(new unsigned char[bufferSize + 1]());
  std::ifstream file(path, std::ios::binary);
  // Only badbit throws. Reaching the end of the file sets eofbit and failbit, which is normal for
  // the last chunk.
  file.exceptions(std::ios::badbit);
  try {
    for (int32_t k = 0; file.is_open() && k < sampling.count; ++k) {
      // Clears the flags of an earlier short read; with failbit set, seekg and read would do
      // nothing.
      file.clear();
      file.seekg(static_cast<std::streamoff>(k * sampling.stride), std::ios::beg);
      file.read(reinterpret_cast<char*>(data.get() + k * sampling.chunkLength),
                static_cast<std::streamsize>(sampling.chunkLength));
    }
  } catch (const std::ios_base::failure&) {
    return kFileUnreadable;
  }
  // The caller gets the array only on success; on failure `buffer` keeps its old value.
  buffer = data.release();
  return 0;
}

std::string CryptUtils::SampledContent(const std::string& content) {
  Sampling sampling = SamplingForSize(content.size());
  std::string buffer(static_cast<size_t>(sampling.count) * sampling.chunkLength, '\0');
  for (int32_t k = 0; k < sampling.count; ++k) {
    uint64_t offset = static_cast<uint64_t>(k) * sampling.stride;
    // Must come before the subtraction below, which would wrap around for an offset past the end.
    if (offset >= content.size()) break;
    uint64_t length = std::min<uint64_t>(sampling.chunkLength, content.size() - offset);
    buffer.replace(static_cast<size_t>(k) * sampling.chunkLength, static_cast<size_t>(length),
                   content, static_cast<size_t>(offset), static_cast<size_t>(length));
  }
  return buffer;
}

int CryptUtils::CheckSignature(const CryptData& data) {
  // Runs before any file is touched, so a dataSize of 0 gives kInputMissing even when the file
  // does not exist.
  if (data.modulus == nullptr || data.exponent == nullptr || data.dataSize == 0 ||
      data.signature.empty()) {
    return kInputMissing;
  }
  try {
    std::string digest;
    uint64_t fileSize = 0;
    int result = DigestOfInput(data, digest, fileSize);
    if (result != 0) return result;
    // The sample alone does not fix the size: files of 1,048,576 and 1,048,577 bytes with the same
    // start give the same 11 chunks.
    if (data.hashType == 0 && fileSize != data.dataSize) return kSizeMismatch;

    CryptoPP::RSA::PublicKey key;
    key.Initialize(CryptoPP::Integer(data.modulus, data.modulusLength),
                   CryptoPP::Integer(data.exponent, data.exponentLength));
    std::string signature;
    // The source takes ownership of the filters attached to it and, with true, decodes everything
    // at once.
    CryptoPP::StringSource(data.signature, true,
                           new CryptoPP::Base64Decoder(new CryptoPP::StringSink(signature)));

    CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Verifier verifier(key);
    std::string recovered(verifier.MaxRecoverableLengthFromSignatureLength(signature.size()),
                          '\0');
    // The null pointer and 0 say that no part of the message travels outside the signature; all of
    // it is recovered from there.
    CryptoPP::DecodingResult decoded = verifier.RecoverMessage(
        reinterpret_cast<CryptoPP::byte*>(recovered.data()), nullptr, 0,
        reinterpret_cast<const CryptoPP::byte*>(signature.data()), signature.size());
    if (!decoded.isValidCoding) return kInvalidEncoding;
    recovered.resize(decoded.messageLength);
    // The whole recovered message must be the digest: a prefix, or an empty
    // message, is no match.
    return recovered == digest ? kSignatureValid : kDigestMismatch;
  } catch (const CryptoPP::Exception&) {
    // Covers a key that the library rejects as well as its other errors. Other exceptions, such as
    // std::bad_alloc, pass through to the caller.
    return kCryptoError;
  }
}

}  // namespace VORERaruz
