/*
 * Tests Base64 decoding and gzip inflation against known inputs, broken inputs and size limits.
 * The Base64 fixture installs a logger that stores its lines in a global list, so tests can check
 * what a failure reports, and removes it again afterwards. The gzip tests make their own input by
 * compressing text with zlib, then damage, cut or join the streams. Outputs start with marker
 * values because the two decoders differ on failure: Base64 leaves the output alone, while
 * inflation empties it.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"

namespace StringUtils {
namespace {

std::vector<std::string> g_lines;

// Registered as a plain void pointer, so the compiler cannot check this signature. It has to match
// by hand what the logger calls.
int RecordLine(int level, const char*, const char* component, const char*, const char*,
               const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char buffer[512];
  // Text beyond 511 characters is cut, and the buffer stays terminated.
  vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  g_lines.push_back(std::to_string(level) + " " + component + ": " + buffer);
  return 0;
}

class Base64Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Emptied before each test, so that indices into the list count only the lines of that test.
    g_lines.clear();
    VORERaruz::SetLogger(reinterpret_cast<void*>(&RecordLine), nullptr);
  }
  void TearDown() override { VORERaruz::SetLogger(nullptr, nullptr); }
};

TEST_F(Base64Test, DecodesTable) {
  const struct {
    std::string text;
    bool ok;
    std::string expected;
  } cases[] = {
      {"QUJD", true, "ABC"},
      {"QUI=", true, "AB"},
      {"QQ==", true, "A"},
      {"QUJ\nD", true, "ABC"},
      {" Q U\r\nJ\tD ", true, "ABC"},
      {"QQ==QUJD", true, "AABC"},
      {"\n", true, ""},
      {"+/+/", true, "\xFB\xFF\xBF"},
      {"QUJ", false, ""},
      {"=QUJ", false, ""},
      {"Q===", false, ""},
      {"QQ=A", false, ""},
      {"QU-JD", false, ""},  // outside the alphabet: no longer skipped
      {"QU.JD", false, ""},
      {"QUJ:", false, ""},  // no longer read as a zero digit
      {"QUJ_", false, ""},
      {"QUJ\xC3\xA9", false, ""},
      {std::string("QU\0JD", 5), false, ""},
  };
  // Padding closes a group, not the input, so "QQ==QUJD" is "A" followed by "ABC". "+/+/" has the
  // digits 62, 63, 62, 63, whose 24 bits regroup into FB FF BF.
  for (const auto& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(c.ok, DecodeBase64Data(c.text.data(), static_cast<int>(c.text.size()), out))
        << c.text;
    EXPECT_EQ(c.ok ? c.expected : "untouched", out) << c.text;
  }
}

TEST_F(Base64Test, HonoursTheLength) {
  std::string out;
  // Only the first four characters count; the rest would be a broken group.
  ASSERT_TRUE(DecodeBase64Data("QUJDQQ", 4, out));
  EXPECT_EQ("ABC", out);
  // With all six characters counted, "QQ" is left as an unfinished group.
  EXPECT_FALSE(DecodeBase64Data("QUJDQQ", 6, out));
  // Not NUL-terminated input is read no further than its length.
  const char unterminated[4] = {'Q', 'Q', '=', '='};
  ASSERT_TRUE(DecodeBase64Data(unterminated, 4, out));
  EXPECT_EQ("A", out);
}

TEST_F(Base64Test, InvalidArgumentsAndFailuresAreLogged) {
  std::string out;
  EXPECT_FALSE(DecodeBase64Data(nullptr, 4, out));
  EXPECT_FALSE(DecodeBase64Data("QUJD", 0, out));
  EXPECT_FALSE(DecodeBase64Data("QUJD", -1, out));
  EXPECT_FALSE(DecodeBase64Data("QUJ", 3, out));
  // One line per failed call: the first three stop at the argument check, the last at the
  // truncated group, hence index 3 below.
  ASSERT_EQ(4u, g_lines.size());
  EXPECT_EQ("40 StringUtils: Invalid arguments to utilDecodeBase64Data.", g_lines[0]);
  EXPECT_EQ("40 StringUtils: Failed to decode from base 64.", g_lines[3]);
}

TEST_F(Base64Test, BufferOverloadHandsOutAnArray) {
  unsigned char* bytes = nullptr;
  int length = -1;
  // "AAEC" holds the bytes 0, 1, 2. In "/w==" the digits 63 and 48 give the single byte FF.
  ASSERT_TRUE(DecodeBase64Data("AAEC/w==", 8, &bytes, length));
  // Takes ownership at once, so the array is released with delete[] even if an assertion below
  // ends the test.
  std::unique_ptr<unsigned char[]> owned(bytes);
  ASSERT_EQ(4, length);
  EXPECT_EQ(0x00, owned[0]);
  EXPECT_EQ(0x01, owned[1]);
  EXPECT_EQ(0x02, owned[2]);
  EXPECT_EQ(0xFF, owned[3]);

  // An empty result allocates nothing; a null target only reports the length.
  unsigned char* none = nullptr;
  ASSERT_TRUE(DecodeBase64Data(" \n", 2, &none, length));
  EXPECT_EQ(0, length);
  EXPECT_EQ(nullptr, none);
  ASSERT_TRUE(DecodeBase64Data("QUJD", 4, nullptr, length));
  EXPECT_EQ(3, length);

  length = 99;
  EXPECT_FALSE(DecodeBase64Data("QQ=A", 4, &none, length));
  EXPECT_EQ(99, length);
  EXPECT_EQ(nullptr, none);
}

std::string Gzip(const std::string& plain) {
  z_stream stream{};
  // Window bits 31 are 15 for the largest window plus 16 for the gzip wrapper, the same value the
  // inflating side uses.
  EXPECT_EQ(Z_OK,
            deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY));
  // deflateBound gives the worst-case size, so the single Z_FINISH call below can complete without
  // a second round.
  std::string out(deflateBound(&stream, plain.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string Sample(size_t size) {
  std::string text;
  // The running number keeps the lines different while they still compress well. The loop may
  // overshoot, so the text is cut to the exact size afterwards.
  for (size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(size);
  return text;
}

TEST(GunzipTest, InflatesWholeStreams) {
  const std::string sample = Sample(100000);
  const struct {
    std::string name;
    std::string in;
    std::string expected;
  } cases[] = {
      {"empty input", "", ""},
      {"empty member", Gzip(""), ""},
      {"text", Gzip("hello"), "hello"},
      {"larger", Gzip(sample), sample},
      // 1 MiB of zeros from about a KiB: many doublings of the buffer.
      {"high ratio", Gzip(std::string(1 << 20, '\0')), std::string(1 << 20, '\0')},
      {"two members", Gzip("ab") + Gzip("cd"), "abcd"},
  };
  for (const auto& c : cases) {
    // The old content must be gone even for empty input, which returns before zlib is used.
    std::string out = "stale";
    EXPECT_TRUE(GunzipString(c.in, out)) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not a megabyte of text.
    EXPECT_TRUE(out == c.expected) << c.name << ": " << out.size() << " bytes";
  }
}

TEST(GunzipTest, RejectsBrokenInput) {
  const std::string whole = Gzip(Sample(50000));
  std::string damaged = whole;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  std::string badCrc = whole;
  // The last eight bytes of a gzip member are the CRC-32 and then the length, four bytes each. The
  // sixth from the end therefore lies in the checksum.
  badCrc[badCrc.size() - 6] = static_cast<char>(badCrc[badCrc.size() - 6] ^ 1);
  const struct {
    std::string name;
    std::string in;
  } cases[] = {
      {"not gzip", "this is plain text, not gzip"},
      {"zlib wrapper", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)},
      {"cut in the middle", whole.substr(0, whole.size() / 2)},
      {"cut before the trailer", whole.substr(0, whole.size() - 4)},
      {"header only", whole.substr(0, 10)},
      {"damaged", damaged},
      {"bad checksum", badCrc},
      {"trailing garbage", whole + "junk"},
  };
  // Cutting four bytes removes just the length field. "junk" after a complete member is taken for
  // the start of another one and fails for want of a gzip header.
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_FALSE(GunzipString(c.in, out)) << c.name;
    EXPECT_EQ("", out) << c.name;
  }
}

TEST(GunzipTest, OutputIsCapped) {
  const std::string bomb = Gzip(std::string(1 << 20, 'a'));
  std::string out;
  EXPECT_FALSE(GunzipString(bomb, out, 64 * 1024));
  EXPECT_EQ("", out);
  EXPECT_TRUE(GunzipString(bomb, out, 1 << 20));  // exactly at the ceiling
  EXPECT_EQ(size_t{1} << 20, out.size());
  // The buffer may grow one byte past the limit, which is how output that goes over is told apart
  // from output that just fits.
  EXPECT_FALSE(GunzipString(bomb, out, (1 << 20) - 1));
  EXPECT_FALSE(GunzipString(Gzip("x"), out, 0));
  // Even a limit of 0 leaves one byte of buffer, so zlib has room to finish an empty member.
  EXPECT_TRUE(GunzipString(Gzip(""), out, 0));
}

}  // namespace
}  // namespace StringUtils
