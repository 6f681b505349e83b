/*
 * Checks the digest, the Base64 text and the signature built from them, then the system sources
 * that supply the address and serial number. The digest and Base64 tests use fixed answers, while
 * the signature tests install fake sources through a scoped object and rebuild the expected text
 * with the same digest function. The system source tests lay out a small file tree in a temporary
 * folder and use it as the file system root.
 */
#include "stores/opm/machine_signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "stores/common/fake_machine_sources_testutil.h"
#include "testing/temp_dir.h"

namespace velna::stores {
namespace {

using testing::FakeMachineSources;
using testing::ScopedMachineSources;

// Two digits for each byte, high half first, so 0x0f gives "0f" and the text is always twice as
// long as the input.
std::string Hex(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Hashes the whole text in a single update, which makes it the reference for the test that feeds
// single bytes.
std::string DigestHex(const std::string& text) {
  SignatureDigest digest;
  signatureDigestInit(digest);
  signatureDigestUpdate(digest, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  uint8_t out[16];
  signatureDigestFinal(digest, out);
  return Hex(out, sizeof out);
}

std::string DigestText(const std::string& text) {
  std::string out;
  digestText(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
  return out;
}

// Pins the byte order: standard MD5 of "abc" starts with 9001, this one with 142d. Both lines
// describe the same 16 bytes: 14 2d 0f splits into the 6-bit values 5, 2, 52, 15 and so gives
// "FC0P".
TEST(SignatureDigestTest, AbcGivesTheProgramsOwnDigest) {
  EXPECT_EQ("142d0f234a271aa946ed858ff3a7af3e", DigestHex("abc"));
  EXPECT_EQ("FC0PI0onGqlG7YWP86evPg==", DigestText("abc"));
}

// MD5 padding adds at least 9 bytes, so 55 bytes still fit one 64-byte block and 56 need a second.
// Length 0 runs no update at all and must equal one update of no bytes.
TEST(SignatureDigestTest, LongInputsAndPiecewiseUpdatesAgree) {
  // 55, 56, 64 and 100 bytes cross the padding and block boundaries.
  for (size_t length : {0u, 55u, 56u, 63u, 64u, 100u}) {
    std::string text(length, 'x');
    SignatureDigest digest;
    signatureDigestInit(digest);
    for (char c : text) signatureDigestUpdate(digest, reinterpret_cast<const uint8_t*>(&c), 1);
    uint8_t out[16];
    signatureDigestFinal(digest, out);
    EXPECT_EQ(DigestHex(text), Hex(out, 16)) << length;
    // 16 bytes are five groups of three and one byte over, hence 6 * 4 = 24 characters whatever
    // the input length.
    EXPECT_EQ(24u, DigestText(text).size());
  }
  EXPECT_NE(DigestHex(std::string(55, 'x')), DigestHex(std::string(56, 'x')));
}

TEST(SignatureBase64Test, EncodesWithPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    // Starts with old content, so a call that appended instead of clearing would fail.
    std::string out = "junk";
    EXPECT_EQ(static_cast<int>(c.out.size()),
              encodeBase64(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), out));
    EXPECT_EQ(c.out, out);
  }
  std::string out = "junk";
  EXPECT_EQ(-1, encodeBase64(nullptr, 3, out));
  EXPECT_EQ(-1, encodeBase64(reinterpret_cast<const uint8_t*>("a"), 0, out));
  EXPECT_EQ("", out);
}

// The hashed address is the bare 12 digits without colons. The parts add up to 4 + 14 + 14 = 32
// characters.
TEST(MachineSignatureTest, BuiltFromAddressAndSerial) {
  FakeMachineSources sources;
  ScopedMachineSources scoped(&sources);
  char signature[33];
  ASSERT_TRUE(GenerateMachineSignature(signature));
  EXPECT_EQ(32u, std::strlen(signature));
  std::string expected = "5000" + DigestText("001c42abcdef").substr(0, 14) +
                         DigestText("C02XK1ABJGH5").substr(0, 14);
  EXPECT_EQ(expected, signature);

  // The signature seeds a value key, so a second call that differed would make stored values
  // unreadable.
  char again[33];
  ASSERT_TRUE(GenerateMachineSignature(again));
  EXPECT_STREQ(signature, again);
}

TEST(MachineSignatureTest, MissingSourcesAndBlanks) {
  FakeMachineSources sources;
  ScopedMachineSources scoped(&sources);
  char signature[33];

  sources.mac.reset();
  ASSERT_TRUE(GenerateMachineSignature(signature));
  EXPECT_EQ("5000" + DigestText("EmptyValue").substr(0, 14) +
                DigestText("C02XK1ABJGH5").substr(0, 14),
            signature);

  // The address is still missing here, so only the trimming of the serial number decides whether
  // the two signatures match.
  sources.serial = "  C02XK1ABJGH5\t\n";
  char blanks[33];
  ASSERT_TRUE(GenerateMachineSignature(blanks));
  EXPECT_STREQ(signature, blanks);

  // No source at all: no signature (never a random one).
  sources.serial.reset();
  EXPECT_FALSE(GenerateMachineSignature(signature));
  EXPECT_EQ('\0', signature[0]);

  // A serial number of blanks is empty after trimming and counts as absent.
  sources.serial = "   ";
  EXPECT_FALSE(GenerateMachineSignature(signature));
}

// The 24-byte buffer holds 23 characters and the NUL, so the last nine of these 32 are dropped.
TEST(MachineSignatureTest, LongSerialUsesItsFirst23Characters) {
  FakeMachineSources sources;
  ScopedMachineSources scoped(&sources);
  sources.serial = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  char text[24];
  ASSERT_TRUE(getPlatformSerialNumber(text));
  EXPECT_STREQ("3d1219c7c4c5404aaa1f6d2", text);
}

TEST(SystemMachineSourcesTest, ReadsMachineIdAndFirstPhysicalInterface) {
  velna::testing::TempDir root;
  root.WriteFile("etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  // "lo" and "br0" have no device; "eth1" sorts after "eth0".
  root.WriteFile("sys/class/net/lo/address", "00:00:00:00:00:00\n");
  root.WriteFile("sys/class/net/br0/address", "02:11:22:33:44:55\n");
  root.WriteFile("sys/class/net/eth1/address", "52:54:00:00:00:02\n");
  root.WriteFile("sys/class/net/eth1/device/uevent", "");
  root.WriteFile("sys/class/net/eth0/address", "52:54:00:12:34:56\n");
  root.WriteFile("sys/class/net/eth0/device/uevent", "");
  root.WriteFile("home/alice/keep", "");

  SystemMachineSources sources(root.path());
  std::string serial;
  // The source returns all 32 characters without the newline; the cut to 23 belongs to
  // getPlatformSerialNumber.
  ASSERT_TRUE(sources.PlatformSerialNumber(serial));
  EXPECT_EQ("3d1219c7c4c5404aaa1f6d2a48adfda4", serial);
  std::array<uint8_t, 6> mac{};
  ASSERT_TRUE(sources.PrimaryMacAddress(mac));
  EXPECT_EQ("525400123456", Hex(mac.data(), 6));
  std::string user;
  EXPECT_TRUE(sources.UserName(user));
  EXPECT_FALSE(user.empty());
}

TEST(SystemMachineSourcesTest, DmiSerialWhenNoMachineIdAndNothingWithoutSources) {
  velna::testing::TempDir root;
  SystemMachineSources empty(root.path());
  std::string serial;
  std::array<uint8_t, 6> mac{};
  EXPECT_FALSE(empty.PlatformSerialNumber(serial));
  EXPECT_FALSE(empty.PrimaryMacAddress(mac));

  // The object already exists and has failed once, so it must look at the files again on this
  // call. Only the outer blanks go; the one inside stays.
  root.WriteFile("sys/class/dmi/id/product_serial", "  VMware-56 4d  \n");
  ASSERT_TRUE(empty.PlatformSerialNumber(serial));
  EXPECT_EQ("VMware-56 4d", serial);
}

}  // namespace
}  // namespace velna::stores
