/*
 * Tests the MD5 validator and its factory against small validation data files written to a
 * temporary folder. Segment and ValidationXml build the XML from strings, so a test can leave out
 * or spoil single values, while Md5Hex supplies matching digests. Since those digests come from
 * the code under test, the first test pins it to two known MD5 values.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "foundation/xml/xml_parser.h"
#include "package_manager/validation/md5_validator.h"
#include "package_manager/validation/validator_factory.h"
#include "testing/temp_dir.h"

namespace velna::PackageDownloadManager {
namespace {

std::string Md5Hex(const std::string& data) {
  MD5Validator validator;
  std::string hex;
  // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function that returns
  // void.
  EXPECT_TRUE(validator.getSignatureStringOfData(
      reinterpret_cast<const unsigned char*>(data.data()), data.size(), hex));
  return hex;
}

// An empty number leaves out the segmentNumber attribute altogether; the digest goes in as given,
// blanks and case included.
std::string Segment(const std::string& number, const std::string& digest) {
  return "<segment" + (number.empty() ? "" : " segmentNumber=\"" + number + "\"") + ">" +
         digest + "</segment>";
}

// An empty size or count leaves its element out, which is how missing values are tested. The count
// is passed separately from the segments, so the two can disagree.
std::string ValidationXml(const std::string& segmentSize, const std::string& lastSegmentSize,
                          const std::string& segmentCount, const std::string& segments,
                          const std::string& algorithm = "TYPE1") {
  std::string xml = "<validationInfo>";
  if (!segmentSize.empty()) xml += "<segmentSize>" + segmentSize + "</segmentSize>";
  xml += "<version>1.0</version><algorithm>" + algorithm + "</algorithm>";
  if (!segmentCount.empty()) xml += "<segmentCount>" + segmentCount + "</segmentCount>";
  if (!lastSegmentSize.empty()) {
    xml += "<lastSegmentSize>" + lastSegmentSize + "</lastSegmentSize>";
  }
  return xml + "<segments>" + segments + "</segments></validationInfo>";
}

bool SegmentValid(ValidatorBase& validator, const std::string& data, uint32_t index) {
  return validator.isSegmentValid(reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size(), index);
}

TEST(MD5ValidatorTest, KnownDigestsAndHexBufferSizes) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");

  MD5Validator validator;
  const unsigned char bytes[16] = {0x00, 0x01, 0xab, 0xff};
  char buffer[40];
  EXPECT_FALSE(validator.getHashValueInHex(bytes, 16, buffer, 32));
  // Known contents, so that a write during the refused call would show.
  std::fill(std::begin(buffer), std::end(buffer), 'x');
  EXPECT_FALSE(validator.getHashValueInHex(bytes, 16, buffer, 32));
  EXPECT_EQ(buffer[0], 'x');  // nothing written on refusal
  // 16 bytes give 32 digits and need one more place for the NUL, so 33 is the smallest capacity
  // accepted. The 12 bytes not listed in the initializer are zero, hence the 24 trailing zeros.
  ASSERT_TRUE(validator.getHashValueInHex(bytes, 16, buffer, 33));
  EXPECT_EQ(std::string(buffer), "0001abff000000000000000000000000");
  ASSERT_TRUE(validator.getHashValueInHex(bytes, 0, buffer, 1));
  EXPECT_EQ(std::string(buffer), "");
}

struct InitCase {
  const char* name;
  std::string xml;
  bool ok;
};

TEST(ValidatorBaseTest, InitializeTable) {
  testing::TempDir dir;
  const std::string a = Md5Hex("aaaa");
  const std::string b = Md5Hex("bb");
  // Segments of 4 and 2 bytes: the valid case has segment size 4, last size 2 and count 2, and the
  // other rows vary it. The 4294967296 in one of them is 2^32, one more than a uint32_t can hold.
  const std::string two = Segment("1", a) + Segment("2", b);
  const std::vector<InitCase> cases = {
      {"valid", ValidationXml("4", "2", "2", two), true},
      {"last equals segment size", ValidationXml("4", "4", "2", two), true},
      {"last one byte over", ValidationXml("4", "5", "2", two), false},
      {"no segment size", ValidationXml("", "2", "2", two), false},
      {"zero segment size", ValidationXml("0", "2", "2", two), false},
      {"segment size not a number", ValidationXml("4k", "2", "2", two), false},
      {"segment size over 32 bits", ValidationXml("4294967296", "2", "2", two), false},
      {"no last segment size", ValidationXml("4", "", "2", two), false},
      {"zero last segment size", ValidationXml("4", "0", "2", two), false},
      {"no segment count", ValidationXml("4", "2", "", two), false},
      {"zero segment count", ValidationXml("4", "2", "0", two), false},
      {"count mismatch", ValidationXml("4", "2", "3", two), false},
      {"no segments", ValidationXml("4", "2", "1", ""), false},
      {"not xml", "<validationInfo>", false},
  };
  for (const InitCase& c : cases) {
    MD5Validator validator;
    EXPECT_EQ(validator.initialize(dir.WriteFile("v.xml", c.xml)), c.ok) << c.name;
  }
}

TEST(ValidatorBaseTest, SegmentChecks) {
  testing::TempDir dir;
  const std::string a = Md5Hex("aaaa");
  std::string upper = Md5Hex("cc");
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  // The second node has no number, the third an upper-case digest and the fourth blanks around its
  // digest. The file is still accepted, with a count of 5 for its five nodes.
  const std::string segments = Segment("1", a) + Segment("", Md5Hex("bbbb")) +
                               Segment("3", upper) + Segment("4", " " + Md5Hex("dd") + " ") +
                               Segment("5", Md5Hex("ee"));
  MD5Validator validator;
  ASSERT_TRUE(
      validator.initialize(dir.WriteFile("v.xml", ValidationXml("4", "2", "5", segments))));
  EXPECT_EQ(validator.getSegmentSize(), 4u);
  // The node without a number is counted but not stored, so four digests remain and the file size
  // comes out as 2 + 3 x 4 = 14.
  EXPECT_EQ(validator.getSegmentSignatures().size(), 4u);
  EXPECT_EQ(validator.getFileSize(), 2u + 3u * 4u);

  EXPECT_TRUE(SegmentValid(validator, "aaaa", 0));
  EXPECT_FALSE(SegmentValid(validator, "aaab", 0));
  EXPECT_FALSE(SegmentValid(validator, "bbbb", 1));  // its node had no number
  EXPECT_FALSE(SegmentValid(validator, "cc", 2));    // upper-case digest
  EXPECT_FALSE(SegmentValid(validator, "dd", 3));    // digest with blanks
  // Number 5 is index 4 even though only four digests are stored: the index comes from the number,
  // not from the position in the table.
  EXPECT_TRUE(SegmentValid(validator, "ee", 4));
  EXPECT_FALSE(SegmentValid(validator, "ee", 5));  // index out of range
  MD5Validator empty;
  EXPECT_FALSE(SegmentValid(empty, "aaaa", 0));
}

TEST(ValidatorBaseTest, CreateSignatureFileRoundTripAndAssetCheck) {
  testing::TempDir dir;
  struct Case {
    std::string data;
    uint32_t segmentSize;
    uint32_t lastSegmentSize;
    size_t segments;
  };
  // 10 bytes in segments of 4 give 4 + 4 + 2; 8 bytes give a last segment of 4, not an empty third
  // one; 3 bytes make one short segment.
  const std::vector<Case> cases = {
      {"0123456789", 4, 2, 3},
      {"01234567", 4, 4, 2},  // exact multiple
      {"012", 4, 3, 1},
  };
  for (const Case& c : cases) {
    const std::string data = dir.WriteFile("data.bin", c.data);
    const std::string xmlPath = dir.Path("validation.xml");
    MD5Validator writer;
    ASSERT_TRUE(writer.createSignatureFile(data, xmlPath, c.segmentSize)) << c.data;
    EXPECT_EQ(writer.getLastSegmentSize(), c.lastSegmentSize);

    VORERaruz::XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLPath(xmlPath));
    std::string value;
    // Checks the position as well as the value: the version must be the second child of
    // validationInfo.
    ASSERT_TRUE(parser.stringValueForXQuery("/validationInfo/*[2]", value));
    EXPECT_EQ(value, "1.0");
    ASSERT_TRUE(parser.stringValueForXQuery("//validationInfo/segmentCount", value));
    EXPECT_EQ(value, std::to_string(c.segments));
    ASSERT_TRUE(parser.stringValueForXQuery("//segment[1]/@segmentNumber", value));
    EXPECT_EQ(value, "1");

    ValidatorFactory factory;
    std::unique_ptr<ValidatorBase> reader = factory.createFromPath(xmlPath);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->getSegmentSignatures(), writer.getSegmentSignatures());
    EXPECT_EQ(reader->getFileSize(), c.data.size());
    EXPECT_TRUE(reader->isAssetValid(data));

    std::string changed = c.data;
    // Flips the lowest bit of the last byte, such as '9' to '8'. The size stays the same, so only
    // the digest of the last segment can give the change away.
    changed.back() ^= 1;
    EXPECT_FALSE(reader->isAssetValid(dir.WriteFile("changed.bin", changed)));
    EXPECT_FALSE(reader->isAssetValid(dir.WriteFile("short.bin", c.data.substr(1))));
    EXPECT_FALSE(reader->isAssetValid(dir.WriteFile("long.bin", c.data + "x")));
    EXPECT_FALSE(reader->isAssetValid(dir.Path("missing.bin")));
  }
  MD5Validator validator;
  EXPECT_FALSE(
      validator.createSignatureFile(dir.WriteFile("empty.bin", ""), dir.Path("e.xml"), 4));
  EXPECT_FALSE(
      validator.createSignatureFile(dir.WriteFile("d.bin", "x"), dir.Path("e.xml"), 0));
  EXPECT_FALSE(validator.createSignatureFile(dir.Path("none.bin"), dir.Path("e.xml"), 4));
}

TEST(ValidatorFactoryTest, Algorithms) {
  testing::TempDir dir;
  ValidatorFactory factory;
  EXPECT_TRUE(factory.createFromType("TYPE1"));
  EXPECT_FALSE(factory.createFromType("type1"));
  EXPECT_FALSE(factory.createFromType("TYPE2"));
  // One segment of 1 byte. The failing files stop createFromPath at different points: b.xml at the
  // unknown algorithm, c.xml in initialize because it announces 2 segments and has 1, d.xml for
  // want of an algorithm, and the missing file at loading.
  const std::string one = Segment("1", Md5Hex("a"));
  EXPECT_TRUE(
      factory.createFromPath(dir.WriteFile("a.xml", ValidationXml("4", "1", "1", one))));
  EXPECT_FALSE(factory.createFromPath(
      dir.WriteFile("b.xml", ValidationXml("4", "1", "1", one, "TYPE2"))));
  EXPECT_FALSE(
      factory.createFromPath(dir.WriteFile("c.xml", ValidationXml("4", "1", "2", one))));
  EXPECT_FALSE(factory.createFromPath(dir.WriteFile("d.xml", "<validationInfo/>")));
  EXPECT_FALSE(factory.createFromPath(dir.Path("missing.xml")));
}

}  // namespace
}  // namespace velna::PackageDownloadManager
