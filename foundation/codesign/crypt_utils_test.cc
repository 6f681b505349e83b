/*
 * Checks the digest helpers against known values, the sampled file buffer against direct reads of
 * the same file, and CheckSignature against signatures made on the spot with matching and foreign
 * keys. The signature tests build a signed record, alter one thing and expect the result code for
 * it, so they also pin down the order in which CheckSignature tests its input. The last test
 * covers the company name check on plain chain strings and needs no certificates. Arrays returned
 * by CryptUtils belong to the caller, so they go straight into a unique_ptr.
 */
#include "foundation/codesign/crypt_utils.h"

#include <cryptopp/base64.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "testing/temp_dir.h"

namespace VORERaruz {
namespace {

using velna::testing::TempDir;

// Writes the high half of each byte first, so 0x90 becomes "90".
std::string Hex(const unsigned char* bytes, unsigned int length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

TEST(CryptUtilsHashTest, KnownDigestsEndInAZeroByte) {
  const auto* abc = reinterpret_cast<const unsigned char*>("abc");
  unsigned char* digest = nullptr;
  unsigned int length = 0;
  EXPECT_EQ(0, CryptUtils::getHash(abc, 3, digest, length));
  // Ownership has to be taken before `digest` is used again, because getSHAHash overwrites the
  // pointer without freeing the old array.
  std::unique_ptr<unsigned char[]> md5(digest);
  ASSERT_EQ(16u, length);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Hex(digest, length));
  // The digest fills indexes 0 to 15; this is the extra byte behind it.
  EXPECT_EQ(0, digest[16]);

  EXPECT_EQ(0, CryptUtils::getSHAHash(abc, 3, digest, length));
  std::unique_ptr<unsigned char[]> sha(digest);
  ASSERT_EQ(32u, length);
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            Hex(digest, length));
  EXPECT_EQ(0, digest[32]);
}

// A sparse file of `size` bytes with a marker byte at each of `marks`.
std::string SparseFile(const TempDir& dir, const std::string& name, off_t size,
                       const std::vector<off_t>& marks) {
  std::string path = dir.Path(name);
  // O_EXCL makes a name that is already taken fail, so each file in a directory needs its own.
  velna::ScopedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  EXPECT_TRUE(fd.valid());
  // Sets the length without writing data. The holes read as zeros, so even the 100 MiB case takes
  // little disk space.
  EXPECT_EQ(0, ftruncate(fd.get(), size));
  for (off_t mark : marks) {
    // The value runs from 1 to 250, so a marker never looks like a hole, and it depends on the
    // position: offset 102,407 lies in block 25 and gets 26, offset 204,807 lies in block 50 and
    // gets 51. Chunks stored in the wrong order would therefore show.
    unsigned char value = static_cast<unsigned char>(1 + (mark / 4096) % 250);
    EXPECT_EQ(1, pwrite(fd.get(), &value, 1, mark));
  }
  return path;
}

TEST(CryptUtilsHashTest, SampledFileBuffer) {
  TempDir dir;
  // The sizes sit on the limits of the scheme: 1,048,575 is the last size taken whole and
  // 1,048,576 the first one sampled. Both 10,485,760 / 1,024,000 and 104,857,600 / 10,240,000
  // round down to 10, hence 11 chunks each.
  struct Case {
    off_t size;
    uint64_t count;
    uint64_t chunk;
    uint64_t stride;
  } cases[] = {
      {1048575, 1, 1048575, 0},        {1048576, 11, 4096, 102400},
      {102400 * 11, 12, 4096, 102400},  // exact multiple: the last chunk is zeros
      {10485760, 11, 4096, 1024000},   {104857600, 11, 4096, 10240000},
  };
  for (const Case& c : cases) {
    std::vector<off_t> marks;
    // Puts a marker at byte 7 of each chunk. A stride of 0 means that the file is taken whole, and
    // then the marker on the last byte is enough.
    for (uint64_t k = 0; k < c.count && c.stride; ++k) {
      off_t at = static_cast<off_t>(k * c.stride + 7);
      // For 1,126,400 bytes the twelfth chunk starts right at the end. Writing a marker there
      // would make the file longer and change the case.
      if (at < c.size) marks.push_back(at);
    }
    // In the whole-file case this shows that the buffer reaches the end. In the sampled cases it
    // lies outside every chunk and must not turn up in the buffer.
    marks.push_back(c.size - 1);
    std::string path = SparseFile(dir, "f" + std::to_string(c.size), c.size, marks);
    uint64_t fileSize = 0;
    uint64_t bufferSize = 0;
    unsigned char* buffer = nullptr;
    ASSERT_EQ(0, CryptUtils::getFilebuffer(path, fileSize, buffer, bufferSize)) << c.size;
    std::unique_ptr<unsigned char[]> owned(buffer);
    EXPECT_EQ(static_cast<uint64_t>(c.size), fileSize);
    EXPECT_EQ(c.count * c.chunk, bufferSize) << c.size;
    // Every chunk holds the file's bytes at its offset, zeros past the end.
    velna::ScopedFd fd(open(path.c_str(), O_RDONLY));
    std::vector<unsigned char> expected(c.chunk);
    for (uint64_t k = 0; k < c.count; ++k) {
      // pread returns fewer bytes, or none, at the end of the file, so bytes of the previous chunk
      // must be wiped first.
      std::fill(expected.begin(), expected.end(), 0);
      ssize_t got = pread(fd.get(), expected.data(), c.chunk, static_cast<off_t>(k * c.stride));
      ASSERT_GE(got, 0);
      EXPECT_EQ(0, memcmp(expected.data(), buffer + k * c.chunk, c.chunk))
          << "size " << c.size << " chunk " << k;
    }
    EXPECT_EQ(0, buffer[bufferSize]);
    // ReadFile brings the whole file into memory, so the 104,857,600-byte case is left out.
    if (c.size <= 10485760) {
      // The in-memory form samples the same bytes.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), bufferSize),
                CryptUtils::SampledContent(velna::testing::ReadFile(path)))
          << c.size;
    }
  }
  EXPECT_EQ("abc", CryptUtils::SampledContent("abc"));
  EXPECT_EQ("", CryptUtils::SampledContent(""));
  uint64_t fileSize = 0;
  uint64_t bufferSize = 0;
  unsigned char* buffer = nullptr;
  EXPECT_EQ(4, CryptUtils::getFilebuffer(dir.Path("missing"), fileSize, buffer, bufferSize));
  dir.WriteFile("empty", "");
  EXPECT_EQ(4, CryptUtils::getFilebuffer(dir.Path("empty"), fileSize, buffer, bufferSize));
  // Both failures leave the caller's pointer alone, so there is nothing to free.
  EXPECT_EQ(nullptr, buffer);
}

// Both keys are generated once and shared, as generating an RSA key is slow. One key belongs to
// the record under test, the other plays a foreign signer.
class CheckSignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CryptoPP::AutoSeededRandomPool rng;
    privateKey_ = new CryptoPP::RSA::PrivateKey();
    privateKey_->GenerateRandomWithKeySize(rng, 1024);
    otherKey_ = new CryptoPP::RSA::PrivateKey();
    otherKey_->GenerateRandomWithKeySize(rng, 1024);
  }
  static void TearDownTestSuite() {
    delete privateKey_;
    delete otherKey_;
  }

  // Gives the unsigned big-endian form without leading zero bytes, which is what CryptData takes
  // for modulus and exponent.
  static std::vector<unsigned char> Bytes(const CryptoPP::Integer& value) {
    std::vector<unsigned char> bytes(value.MinEncodedSize());
    value.Encode(bytes.data(), bytes.size());
    return bytes;
  }

  // Base64 of an RSA-PSSR signature whose recovered message is `message`.
  static std::string Sign(const std::string& message, const CryptoPP::RSA::PrivateKey& key) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer signer(key);
    std::string signature(signer.MaxSignatureLength(), '\0');
    // The message goes in wholly as the recoverable part, with nothing outside it, to match the
    // way CheckSignature recovers it.
    size_t length = signer.SignMessageWithRecovery(
        rng, reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(), nullptr,
        0, reinterpret_cast<CryptoPP::byte*>(signature.data()));
    signature.resize(length);
    std::string text;
    // The false turns off line breaks in the Base64 text.
    CryptoPP::StringSource(signature, true,
                           new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), false));
    return text;
  }

  static std::string Digest(bool sha, const std::string& data) {
    unsigned char* digest = nullptr;
    unsigned int length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (sha) {
      CryptUtils::getSHAHash(bytes, data.size(), digest, length);
    } else {
      CryptUtils::getHash(bytes, data.size(), digest, length);
    }
    std::unique_ptr<unsigned char[]> owned(digest);
    return std::string(reinterpret_cast<char*>(digest), length);
  }

  // Follows the route of hashType 0, sampling first and then MD5 over bufferSize bytes; the extra
  // zero byte behind the buffer is not hashed.
  static std::string FileDigest(const std::string& path) {
    uint64_t fileSize = 0;
    uint64_t bufferSize = 0;
    unsigned char* buffer = nullptr;
    EXPECT_EQ(0, CryptUtils::getFilebuffer(path, fileSize, buffer, bufferSize));
    std::unique_ptr<unsigned char[]> owned(buffer);
    return Digest(false, std::string(reinterpret_cast<char*>(buffer), bufferSize));
  }

  // The record points into modulus_ and exponent_, so it is valid only while the fixture lives and
  // until the next call refills them. dataSize is left at 0, which CheckSignature refuses, so the
  // test has to set it along with the data or file path.
  CryptUtils::CryptData Record(int hashType, const std::string& signature) {
    modulus_ = Bytes(privateKey_->GetModulus());
    exponent_ = Bytes(privateKey_->GetPublicExponent());
    CryptUtils::CryptData data;
    data.hashType = hashType;
    data.modulus = modulus_.data();
    data.modulusLength = static_cast<uint32_t>(modulus_.size());
    data.exponent = exponent_.data();
    data.exponentLength = static_cast<uint32_t>(exponent_.size());
    data.signature = signature;
    return data;
  }

  static CryptoPP::RSA::PrivateKey* privateKey_;
  static CryptoPP::RSA::PrivateKey* otherKey_;
  std::vector<unsigned char> modulus_;
  std::vector<unsigned char> exponent_;
};

CryptoPP::RSA::PrivateKey* CheckSignatureTest::privateKey_ = nullptr;
CryptoPP::RSA::PrivateKey* CheckSignatureTest::otherKey_ = nullptr;

TEST_F(CheckSignatureTest, SignedFile) {
  TempDir dir;
  std::string content = "<Config><a>1</a></Config>\n";
  std::string path = dir.WriteFile("D3Adizar.xml", content);
  std::string signature = Sign(FileDigest(path), *privateKey_);

  CryptUtils::CryptData data = Record(0, signature);
  data.filePath = path;
  data.dataSize = content.size();
  EXPECT_EQ(CryptUtils::kSignatureValid, CryptUtils::CheckSignature(data));

  // 25 bytes are announced for a file of 26, and the size is compared before the signature is
  // looked at.
  data.dataSize = content.size() - 1;  // the file is one byte longer than announced
  EXPECT_EQ(CryptUtils::kSizeMismatch, CryptUtils::CheckSignature(data));
  data.dataSize = content.size();

  std::string tampered = content;
  // Replaces one character and keeps the length, so the size check passes and the digest has to
  // catch it.
  tampered[5] = 'X';
  dir.WriteFile("D3Adizar.xml", tampered);
  EXPECT_EQ(CryptUtils::kDigestMismatch, CryptUtils::CheckSignature(data));

  data.filePath = dir.Path("missing.xml");
  EXPECT_EQ(CryptUtils::kFileUnreadable, CryptUtils::CheckSignature(data));
}

TEST_F(CheckSignatureTest, SignedBuffers) {
  std::string text = "payload bytes";
  // Normally signedMessage is signed with `key`. The rows for a prefix, a tail and an empty
  // message carry genuine signatures, which shows that a valid encoding is not enough: 8 of 32
  // bytes, or 20 bytes against 16, are no match. With the other key, the recovered bytes lack the
  // expected padding, so the result is kInvalidEncoding, not kDigestMismatch. The row with a
  // ready-made signature decodes to 3 bytes, where a 1024-bit key needs 128.
  struct Case {
    const char* what;
    int hashType;
    std::string signedMessage;
    const CryptoPP::RSA::PrivateKey* key;
    std::string signature;  // overrides the signature when not empty
    int expected;
  } cases[] = {
      {"md5 valid", 1, Digest(false, text), privateKey_, "", CryptUtils::kSignatureValid},
      {"sha256 valid", 3, Digest(true, text), privateKey_, "", CryptUtils::kSignatureValid},
      {"another buffer's digest", 1, Digest(false, "other"), privateKey_, "",
       CryptUtils::kDigestMismatch},
      {"empty recovered message", 1, "", privateKey_, "", CryptUtils::kDigestMismatch},
      {"digest prefix only", 3, Digest(true, text).substr(0, 8), privateKey_, "",
       CryptUtils::kDigestMismatch},
      {"digest with a tail", 1, Digest(false, text) + "tail", privateKey_, "",
       CryptUtils::kDigestMismatch},
      {"signed by another key", 1, Digest(false, text), otherKey_, "",
       CryptUtils::kInvalidEncoding},
      {"signature of the wrong length", 1, "", privateKey_, "AAAA",
       CryptUtils::kInvalidEncoding},
  };
  for (const Case& c : cases) {
    std::string signature = c.signature.empty() ? Sign(c.signedMessage, *c.key) : c.signature;
    CryptUtils::CryptData data = Record(c.hashType, signature);
    data.data = text;
    data.dataSize = text.size();
    EXPECT_EQ(c.expected, CryptUtils::CheckSignature(data)) << c.what;
  }
}

TEST_F(CheckSignatureTest, MalformedKeyIsACryptoError) {
  std::string signature = Sign(Digest(false, "x"), *privateKey_);
  CryptUtils::CryptData data = Record(1, signature);
  data.data = "x";
  data.dataSize = 1;
  // A one-byte modulus is far too small for this signature scheme. The library throws, and
  // CheckSignature has to turn that into a result code.
  const unsigned char tiny[] = {0x05};
  data.modulus = tiny;
  data.modulusLength = 1;
  EXPECT_EQ(CryptUtils::kCryptoError, CryptUtils::CheckSignature(data));
}

TEST_F(CheckSignatureTest, MissingInput) {
  std::string signature = Sign(Digest(false, "x"), *privateKey_);
  CryptUtils::CryptData data = Record(1, signature);
  data.data = "x";
  data.dataSize = 1;
  // Proves that the full record is valid, so each copy below can fail only through the field it
  // lacks.
  ASSERT_EQ(CryptUtils::kSignatureValid, CryptUtils::CheckSignature(data));
  CryptUtils::CryptData noSize = data;
  noSize.dataSize = 0;
  CryptUtils::CryptData noModulus = data;
  noModulus.modulus = nullptr;
  CryptUtils::CryptData noExponent = data;
  noExponent.exponent = nullptr;
  CryptUtils::CryptData noSignature = data;
  noSignature.signature.clear();
  // Has both a size of 0 and a path that does not exist. Expecting kInputMissing, not
  // kFileUnreadable, shows that the fields are checked before the file is opened.
  CryptUtils::CryptData noFile = data;
  noFile.hashType = 0;
  noFile.dataSize = 0;
  noFile.filePath = "/nonexistent";
  for (const CryptUtils::CryptData& bad :
       {noSize, noModulus, noExponent, noSignature, noFile}) {
    EXPECT_EQ(CryptUtils::kInputMissing, CryptUtils::CheckSignature(bad));
  }
}

// The rows cover punctuation, letter case, a chain of one name, the company appearing only above
// the leaf, and words that merely contain the name: "Velna Incubator" has a letter right after the
// match, "Notvelna Inc" one right before it.
TEST(CryptUtilsChainTest, JudgesTheLeafOnly) {
  struct Case {
    std::string chain;
    bool expected;
  } cases[] = {
      {"Developer ID Application: Velna Inc. (X){|}Developer ID Certification Authority{|}Root",
       true},
      {"Developer ID Application: Velna Systems, Inc. (X){|}CA{|}Root", true},
      {"VELNA SYSTEMS INCORPORATED", true},
      {"velna systems incorporated{|}Root", true},
      {"Velna Inc", true},
      {"Developer ID Application: Other Corp (Y){|}Velna Inc Root CA", false},
      {"Other Corp{|}Velna Systems Incorporated", false},
      {"Velna Incubator Ltd", false},
      {"Notvelna Inc", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, CryptUtils::VerifyVelnaChainCertificate(c.chain)) << c.chain;
  }
}

}  // namespace
}  // namespace VORERaruz
