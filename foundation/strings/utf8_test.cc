/*
 * Checks the UTF-8 decoder and the two functions built on it with tables of valid, cut, overlong
 * and out-of-range sequences. The decoder is tested for both length and character, the validity
 * check on whole path-like texts, and the escaper on its exact output.
 */
#include "foundation/strings/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace VORERaruz {
namespace {

TEST(Utf8SequenceAt, TellsEachWellFormedSequenceFromEverythingElse) {
  struct Case {
    const char* what;
    // A std::string because the NUL case must hold one byte; as a C string it would be empty.
    std::string text;
    size_t length;  // 0: no well-formed sequence begins there
    uint32_t code;
  } cases[] = {
      {"ASCII", "A", 1, 0x41},
      {"NUL", std::string(1, '\0'), 1, 0},
      {"two bytes", "\xC3\xA9", 2, 0xE9},
      {"three bytes", "\xE2\x82\xAC", 3, 0x20AC},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"the last character", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"a continuation byte", "\x80", 0, 0},
      {"a lead byte alone", "\xC3", 0, 0},
      {"cut by the end", "\xE2\x82", 0, 0},
      {"a continuation byte missing", "\xE2\x41\xAC", 0, 0},
      {"an overlong NUL", "\xC0\x80", 0, 0},
      {"an overlong slash", "\xE0\x80\xAF", 0, 0},
      {"a surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"a five-byte lead", "\xF8\x88\x80\x80\x80", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No character has this value, so a decoder that returned a length without setting code would
    // be caught, even for NUL.
    uint32_t code = 0xFFFFFFFF;
    EXPECT_EQ(c.length, Utf8SequenceAt(c.text, 0, code));
    if (c.length != 0) {
      EXPECT_EQ(c.code, code);
    }
  }
  uint32_t code = 0;
  // An offset at the end of the text is allowed and gives 0.
  EXPECT_EQ(0u, Utf8SequenceAt("A", 1, code));
  EXPECT_EQ(2u, Utf8SequenceAt("x\xC3\xA9", 1, code));
}

TEST(IsWellFormedUtf8, AcceptsOnlyWellFormedSequencesFromEndToEnd) {
  // E9 announces three bytes: at the end of the text they are missing, and before "/x" the next
  // byte is no continuation, so both Latin-1 rows fail.
  struct Case {
    const char* what;
    std::string text;
    bool wellFormed;
  } cases[] = {
      {"empty", "", true},
      {"ASCII", "/opt/cafe", true},
      {"a two-byte character", "/opt/caf\xC3\xA9", true},
      {"U+FFFD itself", "/opt/caf\xEF\xBF\xBD", true},
      {"a NUL inside", std::string("a\0b", 3), true},
      {"a Latin-1 byte at the end", "/opt/caf\xE9", false},
      {"a Latin-1 byte inside", "/opt/caf\xE9/x", false},
      {"a continuation byte first", "\x80/abc", false},
      {"a sequence cut by the end", "abc\xE2\x82", false},
      {"an overlong slash", "a\xC0\xAF/b", false},
      {"a surrogate", "\xED\xA0\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.wellFormed, IsWellFormedUtf8(c.text));
  }
}

TEST(EscapedUtf8, WritesEveryByteThatBeginsNoSequenceAsItsHexadecimalValue) {
  EXPECT_EQ("/opt/caf\xC3\xA9", EscapedUtf8("/opt/caf\xC3\xA9"));
  EXPECT_EQ("/opt/caf\\xE9", EscapedUtf8("/opt/caf\xE9"));
  // The cut sequence E2 82 yields two escapes, since after E2 is written 82 is judged afresh and
  // begins nothing either.
  EXPECT_EQ("\\x80/\\xE2\\x82", EscapedUtf8("\x80/\xE2\x82"));
  EXPECT_EQ("", EscapedUtf8(""));
}

}  // namespace
}  // namespace VORERaruz
