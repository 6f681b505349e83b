/*
 * Runs the string functions on small tables of input and expected output and compares the results
 * exactly, mostly at the edges: empty text, range limits, malformed escapes. Splitting is checked
 * against joining and URL encoding against decoding, so each pair must undo itself. GUID creation
 * takes its random bytes through an interface, which lets two small sources defined here stand in
 * for the system one: one gives predictable bytes, the other fails. No test relies on what another
 * leaves behind, so they may run in any order.
 */
#include "foundation/strings/string_utils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/random.h"

namespace StringUtils {
namespace {

TEST(StringUtilsTest, NativeConversionsCopy) {
  std::string out = "old";
  EXPECT_TRUE(NativeToUTF8("h\xC3\xA9llo", out));
  EXPECT_EQ("h\xC3\xA9llo", out);
  // out still holds the text of the first call, so the empty result proves that a null input
  // clears it. The opposite direction treats null as an empty string and succeeds.
  EXPECT_FALSE(NativeToUTF8(static_cast<const char*>(nullptr), out));
  EXPECT_EQ("", out);
  EXPECT_TRUE(UTF8ToNative(static_cast<const char*>(nullptr), out));
  EXPECT_EQ("", out);
  EXPECT_TRUE(UTF8ToNative(std::string("abc"), out));
  EXPECT_EQ("abc", out);
  EXPECT_EQ("xyz", NativeToUTF8(std::string("xyz")));
  EXPECT_EQ("xyz", UTF8ToNative(std::string("xyz")));
}

TEST(StringUtilsTest, NumbersToText) {
  std::string out;
  EXPECT_TRUE(IntToNativeString(-42, out));
  EXPECT_EQ("-42", out);
  EXPECT_EQ("2147483647", IntToNativeString(INT_MAX));
  EXPECT_EQ("7", IntToUTF8(7));
  // LLONG_MIN has no positive counterpart in the type, so a conversion that negated first and
  // added the sign later would overflow here.
  EXPECT_TRUE(LongToNativeString(LLONG_MIN, out));
  EXPECT_EQ("-9223372036854775808", out);

  EXPECT_TRUE(DoubleToNativeString(0.5, out));
  EXPECT_EQ("0.500000", out);
  // Far beyond 39 characters: the text grows instead of overflowing.
  EXPECT_TRUE(DoubleToNativeString(1e300, out));
  // 1e300 has 301 digits before the point; the point and six decimals add 7.
  EXPECT_EQ(301u + 7u, out.size());
  EXPECT_EQ(1e300, std::strtod(out.c_str(), nullptr));
  // The longest finite text: a sign, 309 digits and 7 characters of fraction, 317 in all. Checking
  // both ends shows that neither was cut.
  EXPECT_TRUE(DoubleToNativeString(-std::numeric_limits<double>::max(), out));
  EXPECT_EQ('-', out[0]);
  EXPECT_EQ(".000000", out.substr(out.size() - 7));
  EXPECT_TRUE(DoubleToNativeString(std::numeric_limits<double>::infinity(), out));
  EXPECT_EQ("inf", out);
}

TEST(StringUtilsTest, NativeStringToInt) {
  // "0x1F" gives 0 because decimal reading stops at the "x", and "- 5" gives 0 because a digit
  // must follow the sign directly. "2147483648" is one past INT_MAX and is held at the bound
  // instead of wrapping to a negative number.
  const struct {
    const char* text;
    int expected;
  } cases[] = {
      {"42", 42},
      {"  -17xyz", -17},
      {"+8", 8},
      {"abc", 0},
      {"", 0},
      {"\t\n 5", 5},
      {"0x1F", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"99999999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"-99999999999999999999", INT_MIN},
      {"- 5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, NativeStringToInt(c.text)) << c.text;
}

TEST(StringUtilsTest, NativeStringToLong) {
  // Unlike the int version, this one reads "0x1F" as 31. A prefix without a hexadecimal digit
  // after it, as in "0x" or "0xZZ", still gives 0, and the long run of F needs more than 64 bits,
  // so it ends at LLONG_MAX.
  const struct {
    const char* text;
    long long expected;
  } cases[] = {
      {"0x1F", 31},
      {"0X1f", 31},
      {"  42abc", 42},
      {"abc", 0},
      {"-5", -5},
      {"", 0},
      {"10x", 10},
      {"0x", 0},
      {"0xZZ", 0},
      {"9223372036854775807", LLONG_MAX},
      {"9223372036854775808", LLONG_MAX},
      {"-9223372036854775809", LLONG_MIN},
      {"0xFFFFFFFFFFFFFFFFFF", LLONG_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, NativeStringToLong(c.text)) << c.text;
}

// Hands out 0x00, 0x01, 0x02, ...
class CountingRandom : public velna::RandomSource {
 public:
  // The counter carries on from call to call, so the bytes come out the same whether the caller
  // asks for them at once or in portions. After 0xFF it wraps to 0x00.
  bool Fill(void* out, size_t length) override {
    auto* bytes = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < length; ++i) bytes[i] = next_++;
    return true;
  }

 private:
  unsigned char next_ = 0;
};

class FailingRandom : public velna::RandomSource {
 public:
  bool Fill(void*, size_t) override { return false; }
};

TEST(StringUtilsTest, GuidFormatFromTheGivenSource) {
  CountingRandom counting;
  std::string guid;
  // Byte 6 arrives as 0x06 and leaves as 0x46, byte 8 arrives as 0x08 and leaves as 0x88. The
  // other fourteen must appear as drawn and in order.
  ASSERT_TRUE(GUIDString(guid, counting));
  // Version 4 and the RFC 4122 variant are stamped into bytes 6 and 8.
  EXPECT_EQ("00010203-0405-4607-8809-0A0B0C0D0E0F", guid);

  FailingRandom failing;
  // The marker text would be lost if the function wrote to its output before knowing that the
  // source had delivered.
  guid = "unchanged";
  EXPECT_FALSE(GUIDString(guid, failing));
  EXPECT_EQ("unchanged", guid);
}

TEST(StringUtilsTest, SystemGuidsAreCanonicalAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string guid;
    ASSERT_TRUE(GUIDString(guid));
    ASSERT_EQ(36u, guid.size());
    for (size_t k = 0; k < guid.size(); ++k) {
      // The dashes follow from the group lengths: 8, then 8+1+4 = 13, 18 and 23.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ('-', guid[k]);
      } else {
        // strchr also finds the terminating NUL of the digit string, so the second condition is
        // needed to reject a NUL byte in the GUID.
        EXPECT_TRUE(std::strchr("0123456789ABCDEF", guid[k]) && guid[k]) << guid;
      }
    }
    // Index 14 is the first digit of the third group, where the version stands.
    EXPECT_EQ('4', guid[14]);
    EXPECT_TRUE(IsGUIDString(guid)) << guid;
    seen.insert(guid);
  }
  // A version 4 GUID has 122 random bits, so a repeat among 100 means a broken source, not bad
  // luck.
  EXPECT_EQ(100u, seen.size());
  // Lower case passes, and so does a version digit of 6: only the form is checked, not the
  // version.
  EXPECT_TRUE(IsGUIDString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
  // In turn: empty, one digit short, one digit too many, a "+" in place of a dash, and a letter
  // that is no hexadecimal digit.
  for (const char* text :
       {"", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0A",
        "0F1E2D3C+4B5A-6978-8796-A5B4C3D2E1F0", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1G0"}) {
    EXPECT_FALSE(IsGUIDString(text)) << text;
  }
}

TEST(StringUtilsTest, CaseChangeTouchesAsciiLettersOnly) {
  // The bytes C3 89 are a capital E with acute accent; a conversion that knew Unicode would change
  // them.
  EXPECT_EQ("abc-\xC3\x89z1", ToLower("AbC-\xC3\x89Z1"));
  EXPECT_EQ("ABC-\xC3\xA9Z1", ToUpper("aBc-\xC3\xA9z1"));
}

TEST(StringUtilsTest, LastErrorString) {
  EXPECT_EQ(std::string("Error 2 ") + std::strerror(2), GetLastErrorString(2));
  // Set directly before the call, since library calls in between may overwrite errno. The expected
  // text names 13, the value read, and not the -1 passed in.
  errno = 13;
  EXPECT_EQ(std::string("Error 13 ") + std::strerror(13), GetLastErrorString(-1));
}

TEST(StringUtilsTest, Replace) {
  // "xx" to "xxx" would never end if the scan began again inside the inserted text. "aaa" has
  // three matches, each replaced once by two letters, which gives six.
  const struct {
    const char* text;
    const char* what;
    const char* with;
    const char* expected;
  } cases[] = {
      {"a.b.c", ".", "", "abc"},  {"a.b.c", "x", "y", "a.b.c"}, {"aaa", "a", "aa", "aaaaaa"},
      {"abab", "ab", "b", "bb"},  {"", "a", "b", ""},           {"abc", "", "x", "abc"},
      {"xx", "xx", "xxx", "xxx"},
  };
  for (const auto& c : cases) {
    std::string s = c.text;
    Replace(s, c.what, c.with);
    EXPECT_EQ(c.expected, s) << c.text << " " << c.what;
  }
}

TEST(StringUtilsTest, SplitAndCombine) {
  // Text with n delimiters gives n+1 pieces, so "," alone gives two empty ones; only the empty
  // text gives none. A delimiter longer than the text cannot match and leaves it whole.
  const struct {
    const char* text;
    const char* delim;
    std::vector<std::string> expected;
  } cases[] = {
      {"1.2.", ".", {"1", "2", ""}},         {"", ".", {}},        {"ab", "abc", {"ab"}},
      {"a,b,", ",", {"a", "b", ""}},         {",", ",", {"", ""}}, {"abc", ",", {"abc"}},
      {"a{|}b{|}c", "{|}", {"a", "b", "c"}}, {"abc", "", {"abc"}},
  };
  for (const auto& c : cases) {
    // The old entry must be gone afterwards, which shows that the list is emptied and not appended
    // to.
    std::vector<std::string> out = {"stale"};
    EXPECT_EQ(static_cast<int>(c.expected.size()), SplitStrings(out, c.text, c.delim))
        << c.text;
    EXPECT_EQ(c.expected, out) << c.text;
    if (c.delim[0] != '\0') {
      // A trailing delimiter comes back too, because splitting left an empty last piece for it.
      EXPECT_EQ(c.text, CombineStrings(out, c.delim));
    }
  }
  EXPECT_EQ("a", CombineStrings({"a"}, ","));
  EXPECT_EQ("", CombineStrings({}, ","));
  EXPECT_EQ("a, b", CombineStrings({"a", "b"}, ", "));
}

TEST(StringUtilsTest, UrlEncodeAndDecode) {
  // Each row is encoded and then decoded again. Escapes are made per byte, so the two-byte
  // character C3 A9 becomes two of them, and "%" itself becomes "%25", without which decoding
  // would be ambiguous.
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"a b&c", "a%20b%26c"},
      {"", ""},
      {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
      {":/?#[]@$&+,;= ", "%3A%2F%3F%23%5B%5D%40%24%26%2B%2C%3B%3D%20"},
      {"100%", "100%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"<\"\n>", "%3C%22%0A%3E"},
  };
  for (const auto& c : cases) {
    std::string s = c.plain;
    EXPECT_TRUE(GetURLEncodedString(s));
    EXPECT_EQ(c.encoded, s);
    EXPECT_TRUE(GetURLDecodedString(s));
    EXPECT_EQ(c.plain, s);
  }

  std::string invalid = "a\xFF";
  EXPECT_FALSE(GetURLEncodedString(invalid));
  EXPECT_EQ("a\xFF", invalid);

  // The literal "+" is kept and the escaped one decoded, here with a lower-case digit, so both end
  // as the same character.
  std::string plus = "a+b%2b";
  EXPECT_TRUE(GetURLDecodedString(plus));
  EXPECT_EQ("a+b+", plus);

  // The first four are malformed escapes. The other four are proper escapes whose bytes are not
  // UTF-8: a stray FF, a lead byte followed by "(", a surrogate and an overlong slash.
  for (const char* bad : {"%", "%4", "abc%G1", "%zz", "%FF", "%C3%28", "%ED%A0%80", "%C0%AF"}) {
    std::string s = bad;
    EXPECT_FALSE(GetURLDecodedString(s)) << bad;
    EXPECT_EQ(bad, s);
  }
}

TEST(StringUtilsTest, UrlQueryParams) {
  using Params = std::map<std::string, std::string>;
  // In the row with two external_url keys, the "#" directly after the first value ends the query,
  // so the second one cannot overwrite it.
  const struct {
    const char* url;
    Params expected;
  } cases[] = {
      // Repeated keys: the last one counts.
      {"page?a=1&b=2&a=3", {{"a", "3"}, {"b", "2"}}},
      {"https://www.velna.test/page?a=1&b=2&a=3", {{"a", "3"}, {"b", "2"}}},
      {"/events/v1?x=0", {{"x", "0"}}},
      // The fragment is no part of the query: keys and "?" in it are not read.
      {"p?x=b=c&y=&&flag&=v&z=%20#frag&w=1?2",
       {{"x", "b=c"}, {"y", ""}, {"flag", ""}, {"z", "%20"}}},
      {"https://www.velna.test/delegation_start?external_url=https://a.velna.test/#"
       "&internal_url=https://b.velna.test/&external_url=https://c.velna.test/",
       {{"external_url", "https://a.velna.test/"}}},
      {"https://h.velna.test/p#f?a=1", {}},
      {"https://h.velna.test/p?#a=1", {}},
      // A value runs to the end of its piece: an "=" in it stays.
      {"https://h.velna.test/?u=https://x.velna.test/?q=1&v==",
       {{"u", "https://x.velna.test/?q=1"}, {"v", "="}}},
      // Escapes stay as sent: an escaped "&", "=" or "#" is part of its value.
      {"https://h.velna.test/?u=https%3A%2F%2Fx.velna.test%2F%3Fq%3D1%26r%3D2%23top&k%3D=1",
       {{"u", "https%3A%2F%2Fx.velna.test%2F%3Fq%3D1%26r%3D2%23top"}, {"k%3D", "1"}}},
      {"https://h.velna.test/?a=%zz&b=%C3%A9", {{"a", "%zz"}, {"b", "%C3%A9"}}},
      // Empty values, empty pieces and empty keys.
      {"https://h.velna.test/?a=&b&&=c&", {{"a", ""}, {"b", ""}}},
      {"https://h.velna.test/?", {}},
      {"https://h.velna.test/?a=b c", {{"a", "b c"}}},
      {"page", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Params params;
    EXPECT_TRUE(GetURLQueryParamsList(c.url, params));
    EXPECT_EQ(c.expected, params);
  }

  // Entries already there stay unless the query names them.
  Params params = {{"keep", "1"}, {"a", "0"}};
  EXPECT_TRUE(GetURLQueryParamsList("page?a=2", params));
  EXPECT_EQ((Params{{"keep", "1"}, {"a", "2"}}), params);

  // Text that is no URL: false, and nothing changes.
  for (const char* bad : {"", "https://a b.velna.test/?x=1", "javascript:alert(1)?x=1",
                          "https://h.velna.test/?x=\x01"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(GetURLQueryParamsList(bad, params));
    EXPECT_EQ((Params{{"keep", "1"}, {"a", "2"}}), params);
  }

  // A value read here and then decoded is the address that was encoded.
  std::string value = "https://x.velna.test/?q=1&r=2#top";
  // Encoding hides the "&", "=" and "#" of the inner address, so it travels as one value. The bare
  // "#u=other" added below is a fragment and must not replace it.
  ASSERT_TRUE(GetURLEncodedString(value));
  params.clear();
  ASSERT_TRUE(GetURLQueryParamsList("https://h.velna.test/?u=" + value + "#u=other", params));
  value = params["u"];
  ASSERT_TRUE(GetURLDecodedString(value));
  EXPECT_EQ("https://x.velna.test/?q=1&r=2#top", value);
}

TEST(StringUtilsTest, PackageVersions) {
  // Four different start values show which fields a one-piece text leaves alone.
  PackageVersion v{1, 2, 3, 4};
  EXPECT_TRUE(GetPackageVersionFromPackageVersionString("5", v));
  EXPECT_EQ(5, v.major);
  EXPECT_EQ(2, v.minor);
  EXPECT_EQ(3, v.micro);
  EXPECT_EQ(4, v.build);

  // An empty or unreadable piece counts as supplied and sets its field to 0, so "1..3" gives 1, 0,
  // 3 and only build keeps its 9. A fifth piece is dropped.
  const struct {
    const char* text;
    PackageVersion expected;
  } cases[] = {
      {"1..3", {1, 0, 3, 9}},
      {"2.1.0.7.9", {2, 1, 0, 7}},
      {"", {9, 9, 9, 9}},
      {"3.x.-1.12abc", {3, 0, -1, 12}},
  };
  for (const auto& c : cases) {
    PackageVersion parsed{9, 9, 9, 9};
    EXPECT_TRUE(GetPackageVersionFromPackageVersionString(c.text, parsed));
    EXPECT_EQ(0, ComparePackageVersion(c.expected, parsed)) << c.text;
  }

  const struct {
    PackageVersion a, b;
    int expected;
  } comparisons[] = {
      {{1, 2, 3, 4}, {1, 2, 10, 0}, -1}, {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},
      {{2, 0, 0, 0}, {1, 9, 9, 9}, 1},   {{1, 2, 3, 5}, {1, 2, 3, 4}, 1},
      {{-1, 0, 0, 0}, {0, 0, 0, 0}, -1},
  };
  for (const auto& c : comparisons) {
    EXPECT_EQ(c.expected, ComparePackageVersion(c.a, c.b));
    // Swapping the arguments must flip the sign, which catches a comparison that handles only one
    // direction.
    EXPECT_EQ(-c.expected, ComparePackageVersion(c.b, c.a));
  }
}

TEST(StringUtilsTest, NumericalVersionStrings) {
  EXPECT_EQ((std::vector<long long>{1, 0, 16, 0}), GetVersionAsArray("1..0x10.x"));
  EXPECT_TRUE(GetVersionAsArray("").empty());
  // Pieces compare as numbers, so "10.9" is below "10.10" although it sorts after it as text, and
  // "0x10" is 16, above 15. The empty text has no numbers at all and is therefore shorter than
  // "0".
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"10.9", "10.10", -1}, {"2", "2.0", -1},
      {"3.0", "3.0", 0},     {"1.2", "1.2.0", -1},
      {"1.10", "1.9.9", 1},  {"0x10", "15", 1},
      {"", "0", -1},         {"", "", 0},
      {"-1", "0", -1},       {"1.2.3.4.5", "1.2.3.4.5", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, CompareNumericalVersionStrings(c.a, c.b)) << c.a << " vs " << c.b;
    EXPECT_EQ(-c.expected, CompareNumericalVersionStrings(c.b, c.a)) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace StringUtils
