/*
 * Checks the text helpers, the encryption engine and the key derivation against fake machine
 * sources, so that the serial number, MAC address and user name are under the test's control. The
 * fixture installs the fake and clears the process-wide keys and serial list around each test,
 * because state cached by one test would otherwise reach the next. The tests go from the small
 * helpers through round trips and refusals to the three keys.
 */
#include "stores/opm/crypt_engine.h"

#include <gtest/gtest.h>

#include "stores/common/fake_machine_sources_testutil.h"
#include "stores/opm/internal/key_cache.h"
#include "stores/opm/machine_signature.h"

namespace velna::stores {
namespace {

using testing::FakeMachineSources;
using testing::ScopedMachineSources;

// The member order matters: `scoped_` points at `sources_`, so it is declared later and destroyed
// first. The reset in the destructor's body runs before either member goes away.
class CryptEngineTest : public ::testing::Test {
 protected:
  CryptEngineTest() : scoped_(&sources_) { ResetOpmKeys(); }
  ~CryptEngineTest() override { ResetOpmKeys(); }

  // 32 bytes, which selects AES-256.
  static std::string Key(char fill) { return std::string(32, fill); }

  FakeMachineSources sources_;
  ScopedMachineSources scoped_;
};

// The halves round down, so "abcd" gives 2 characters and "xyz" 1 before the two rests follow. In
// "abcde" the odd 'e' stays in place.
TEST_F(CryptEngineTest, MergeAndJumble) {
  std::string a = "abcd", b = "xyz", out;
  EXPECT_TRUE(mergeArrays(a, b, out));
  EXPECT_EQ("abxcdyz", out);
  std::string text = "abcde";
  EXPECT_TRUE(jumbleStr(text));
  EXPECT_EQ("badce", text);
}

TEST_F(CryptEngineTest, HexCodec) {
  const unsigned char bytes[] = {0x00, 0x7f, 0xa5, 0xff};
  // Eight digits for four bytes, and the closing NUL.
  char hex[9];
  ASSERT_TRUE(utilCharStr2HexStr(bytes, hex, 4));
  EXPECT_STREQ("007FA5FF", hex);
  unsigned char back[4];
  utilHexStr2CharStr("007FA5FF", back, 4);
  EXPECT_EQ(0, memcmp(bytes, back, 4));
  // Lower-case digits are not digits: the byte ends at the first one.
  utilHexStr2CharStr("a57F", back, 2);
  // 'a' ends the first byte before any digit was read, so it is 0, and the second byte still
  // starts at its own pair.
  EXPECT_EQ(0x00, back[0]);
  EXPECT_EQ(0x7F, back[1]);
  utilHexStr2CharStr("5a", back, 1);
  // Only the '5' was read, so the value is 5 and not 0x50.
  EXPECT_EQ(0x05, back[0]);
}

TEST_F(CryptEngineTest, EncryptLengthsAndRoundTrip) {
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, "");
  ASSERT_TRUE(engine.initialize(CE_ENCRYPTION_DEFAULT, Key('k')));
  // The lengths show the padding: up to 15 bytes fit one block, which is 32 digits, while 16 bytes
  // need a second block for padding alone. The accented text has 10 characters but 14 UTF-8 bytes,
  // so it still fits one.
  struct Case {
    std::string plain;
    size_t hexLength;
  } cases[] = {{"a", 32},
               {std::string(15, 'p'), 32},
               {std::string(16, 'p'), 64},
               {"pässwörd ✓", 32},
               {"it's", 32}};
  for (const Case& c : cases) {
    std::string hex, plain;
    ASSERT_EQ(CE_OK, engine.encrypt(c.plain, hex)) << c.plain;
    EXPECT_EQ(c.hexLength, hex.size());
    EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789ABCDEF"));
    ASSERT_EQ(CE_OK, engine.decrypt(hex, plain));
    EXPECT_EQ(c.plain, plain);
  }
  // Only the text up to its first NUL is encrypted.
  std::string hex, plain;
  // The explicit length 5 keeps the NUL and what follows it in the string; from the bare literal
  // it would hold just "ab".
  ASSERT_EQ(CE_OK, engine.encrypt(std::string("ab\0cd", 5), hex));
  ASSERT_EQ(CE_OK, engine.decrypt(hex, plain));
  EXPECT_EQ("ab", plain);
}

// Walks through the refusals in checkBeforeTransform and the AES helpers, then the one case that
// passes the input through.
TEST_F(CryptEngineTest, Refusals) {
  std::string out = "unchanged";
  // The key is given to the constructor, but initialize was not called.
  CryptEngine uninitialised(CE_ENCRYPTION_DEFAULT, Key('k'));
  EXPECT_EQ(CE_NOT_INITIALIZED_OR_REFUSED, uninitialised.encrypt("x", out));
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, "");
  ASSERT_TRUE(engine.initialize(CE_ENCRYPTION_DEFAULT, Key('k')));
  EXPECT_EQ(CE_EMPTY_INPUT, engine.encrypt("", out));
  EXPECT_EQ(CE_EMPTY_INPUT, engine.decrypt("", out));
  // Not empty on entry, but nothing is left after the cut at the first NUL.
  EXPECT_EQ(CE_NOT_INITIALIZED_OR_REFUSED, engine.encrypt(std::string("\0x", 2), out));

  CryptEngine badKey(CE_ENCRYPTION_DEFAULT, "");
  // initialize accepts both this key and the next one; the refusal comes with the first encrypt.
  // Five bytes fail the length check, while eight pass it and are turned down by SetKeyWithIV.
  ASSERT_TRUE(badKey.initialize(CE_ENCRYPTION_DEFAULT, "12345"));  // not a multiple of 8
  EXPECT_EQ(CE_NOT_INITIALIZED_OR_REFUSED, badKey.encrypt("x", out));
  CryptEngine eightBytes(CE_ENCRYPTION_DEFAULT, "");
  ASSERT_TRUE(eightBytes.initialize(CE_ENCRYPTION_DEFAULT, "12345678"));  // AES refuses it
  EXPECT_EQ(CE_NOT_INITIALIZED_OR_REFUSED, eightBytes.encrypt("x", out));

  CryptEngine other(CE_ENCRYPTION_DEFAULT, "");
  // An unknown type is kept by initialize, and encrypt then copies the text.
  ASSERT_TRUE(other.initialize(static_cast<CE_EncryptionType>(7), Key('k')));
  EXPECT_EQ(CE_NOT_AES, other.encrypt("copy", out));
  EXPECT_EQ("copy", out);
}

TEST_F(CryptEngineTest, WrongKeyAndLowerCaseFailAndOtherBytesComeBackAsTheyAre) {
  CryptEngine writer(CE_ENCRYPTION_DEFAULT, "");
  ASSERT_TRUE(writer.initialize(CE_ENCRYPTION_DEFAULT, Key('k')));
  std::string hex, out = "unchanged";
  ASSERT_EQ(CE_OK, writer.encrypt("secret password", hex));

  CryptEngine reader(CE_ENCRYPTION_DEFAULT, "");
  ASSERT_TRUE(reader.initialize(CE_ENCRYPTION_DEFAULT, Key('q')));
  // The other key leaves invalid padding for this text, and a failed decrypt must not touch `out`.
  EXPECT_EQ(CE_DECRYPT_FAILED, reader.decrypt(hex, out));
  EXPECT_EQ("unchanged", out);

  std::string lower = hex;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  // A ciphertext made up of the digits 0 to 9 alone would have no lower-case form, and there would
  // be nothing to test.
  if (lower != hex) {
    EXPECT_EQ(CE_DECRYPT_FAILED, writer.decrypt(lower, out));
  }

  EXPECT_EQ("unchanged", out);

  // Bytes that pass the padding check but are not text (a value of another
  // program in another encoding, or what a wrong key that happens to meet
  // valid padding produces) come back as they are; IsPlainText tells them
  // from text.
  for (const std::string& binary : {std::string("\xff\xfe\x01garbage"), std::string("\xc3\x28"),
                                    std::string("\xed\xa0\x80")}) {
    ASSERT_EQ(CE_OK, writer.encrypt(binary, hex));
    ASSERT_EQ(CE_OK, writer.decrypt(hex, out));
    EXPECT_EQ(binary, out);
    EXPECT_FALSE(CryptEngine::IsPlainText(out));
  }
  for (const std::string& text : {std::string("secret password"),
                                  std::string("p\xc3\xa4ss \xe2\x9c\x93"), std::string()}) {
    EXPECT_TRUE(CryptEngine::IsPlainText(text)) << text;
  }
}

// The expected values are the well-known digests of "abc". The engine is deliberately left
// uninitialised, as hashing needs no key.
TEST_F(CryptEngineTest, Hashes) {
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, "");
  std::string out;
  ASSERT_EQ(CE_OK, engine.getHashStringForType(CE_HASH_SHA256, "abc", out));
  EXPECT_EQ("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", out);
  ASSERT_EQ(CE_OK, engine.getHashStringForType(CE_HASH_MD5, "abc", out));
  EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", out);
  EXPECT_NE(CE_OK, engine.getHashStringForType(CE_HASH_SHA256, "", out));
  out = "kept";
  // 2 lies between the two supported types, and `out` must survive the refusal.
  EXPECT_NE(CE_OK, engine.getHashStringForType(static_cast<CE_HashType>(2), "abc", out));
  EXPECT_EQ("kept", out);
}

// Changes one letter of the user name, then one letter of the seed, and expects a different key
// each time. The user name is read on every call, so no reset is needed between the steps.
TEST_F(CryptEngineTest, KeyDerivationIsDeterministicAndDependsOnTheUser) {
  std::string first, second, other;
  ASSERT_TRUE(CryptEngine::generateKeyInternal("seed-text", first));
  ASSERT_TRUE(CryptEngine::generateKeyInternal("seed-text", second));
  EXPECT_EQ(32u, first.size());
  EXPECT_EQ(first, second);
  sources_.user = "alicf";
  ASSERT_TRUE(CryptEngine::generateKeyInternal("seed-text", other));
  EXPECT_NE(first, other);
  sources_.user = "alice";
  ASSERT_TRUE(CryptEngine::generateKeyInternal("seed-texu", other));
  EXPECT_NE(first, other);

  sources_.user.reset();
  EXPECT_FALSE(CryptEngine::generateKeyInternal("seed-text", other));
}

// Ties each public key function to generateKeyInternal: the raw form is the seed, and the derived
// form must equal what that seed gives.
TEST_F(CryptEngineTest, TheThreeKeys) {
  std::string raw1, raw2, key1, key2, defaultKey;
  ASSERT_TRUE(CryptEngine::generateKey1(raw1, true));
  EXPECT_EQ("C02XK1ABJGH5", raw1);
  ASSERT_TRUE(CryptEngine::generateKey1(key1, false));
  std::string expected;
  ASSERT_TRUE(CryptEngine::generateKeyInternal("C02XK1ABJGH5", expected));
  EXPECT_EQ(expected, key1);

  ASSERT_TRUE(CryptEngine::generateKey2(raw2, true));
  char signature[33];
  ASSERT_TRUE(GenerateMachineSignature(signature));
  EXPECT_EQ(signature, raw2);
  ASSERT_TRUE(CryptEngine::generateKey2(key2, false));
  ASSERT_TRUE(CryptEngine::generateKeyInternal(signature, expected));
  EXPECT_EQ(expected, key2);

  ASSERT_TRUE(CryptEngine::generateKey(defaultKey));
  EXPECT_EQ(32u, defaultKey.size());
  EXPECT_NE(key1, defaultKey);

  // With an empty key, initialize derives the default key itself.
  CryptEngine implicit(CE_ENCRYPTION_DEFAULT, "");
  ASSERT_TRUE(implicit.initialize(CE_ENCRYPTION_DEFAULT, ""));
  CryptEngine explicitKey(CE_ENCRYPTION_DEFAULT, "");
  ASSERT_TRUE(explicitKey.initialize(CE_ENCRYPTION_DEFAULT, defaultKey));
  std::string hex, plain;
  ASSERT_EQ(CE_OK, implicit.encrypt("value", hex));
  ASSERT_EQ(CE_OK, explicitKey.decrypt(hex, plain));
  EXPECT_EQ("value", plain);

  sources_.serial.reset();
  sources_.mac.reset();
  // Without this reset the cached serial would still let generateKey1 succeed. Both the serial and
  // the MAC address are taken away above because the signature needs only one of them.
  ResetOpmKeys();
  EXPECT_FALSE(CryptEngine::generateKey1(raw1, false));
  EXPECT_FALSE(CryptEngine::generateKey2(raw2, false));
}

}  // namespace
}  // namespace velna::stores
