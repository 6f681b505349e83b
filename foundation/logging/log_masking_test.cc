/*
 * Checks credential masking and sign-in token detection against literal strings. The first test
 * runs a table of messages through MaskCredentials with the names from MaskedElementNames and
 * compares the complete output, so the text around a masked value is checked as well as the mask.
 * The second calls ContainsSignInToken directly and shares nothing with the first.
 */
#include "foundation/logging/log_masking.h"

#include <gtest/gtest.h>

#include <string>

namespace zizi {
namespace {

struct MaskCase {
  const char* message;
  const char* expected;
};

TEST(LogMaskingTest, MasksEveryOccurrenceInXmlJsonAndArguments) {
  // A value becomes four asterisks whatever its length, but an empty one stays empty. A name
  // counts only as a whole: usertype, username_hint and usernamefield keep their values. An
  // element that is never closed is masked to the end of the message, and the escaped quote inside
  // a JSON value does not end it.
  const MaskCase cases[] = {
      {"<password>secret</password>", "<password>****</password>"},
      {"<PassWord>secret</PASSWORD>", "<PassWord>****</PASSWORD>"},
      {"<password></password>", "<password></password>"},
      {"<a><password>one</password><password>two</password></a>",
       "<a><password>****</password><password>****</password></a>"},
      {"<proxyPassword kind=\"basic\">s3</proxyPassword>",
       "<proxyPassword kind=\"basic\">****</proxyPassword>"},
      {"<username>Alice</username><user>Bob</user>",
       "<username>****</username><user>****</user>"},
      {"<proxy-user>u</proxy-user><proxy-password>p</proxy-password>",
       "<proxy-user>****</proxy-user><proxy-password>****</proxy-password>"},
      {"<userName>Al</userName>", "<userName>****</userName>"},
      {"<usertype>admin</usertype>", "<usertype>admin</usertype>"},
      {"<password/> and <user />", "<password/> and <user />"},
      {"</password> early <password>x</password>",
       "</password> early <password>****</password>"},
      {"</password> then nothing", "</password> then nothing"},
      {"cut <password>abcdef", "cut <password>****"},
      {"{\"password\":\"p@ss\",\"Username\" : \"al\"}",
       "{\"password\":\"****\",\"Username\" : \"****\"}"},
      {"{\"proxyPassword\": \"a\\\"b\", \"pin\": 1}",
       "{\"proxyPassword\": \"****\", \"pin\": 1}"},
      {"{\"password\":12345}", "{\"password\":****}"},
      {"{\\\"password\\\":\\\"x y\\\"}", "{\\\"password\\\":\\\"****\\\"}"},
      {"{\"username_hint\":\"visible\"}", "{\"username_hint\":\"visible\"}"},
      {"args --proxyPassword=hunter2 --silent=1", "args --proxyPassword=**** --silent=1"},
      {"--proxyUserName=\"Jo Doe\" --PASSWORD=x", "--proxyUserName=\"****\" --PASSWORD=****"},
      {"--usernamefield=1 --user=me", "--usernamefield=1 --user=****"},
      {"value--password=x", "value--password=x"},
      {"plain message with user and password words",
       "plain message with user and password words"},
      {"", ""},
  };
  for (const MaskCase& c : cases) {
    std::string text;
    MaskCredentials(c.message, MaskedElementNames(), text);
    EXPECT_EQ(c.expected, text) << "message: " << c.message;
  }
}

// The expected results fit one rule: an eyJ must be followed later by .eyJ. In the third string
// the only .eyJ comes first, so it fails; in the fourth the last .eyJ follows an earlier eyJ.
TEST(LogMaskingTest, TokenRule) {
  EXPECT_TRUE(ContainsSignInToken("Bearer eyJhbGciOi.eyJzdWIiOiIx.sig"));
  EXPECT_FALSE(ContainsSignInToken("eyJ alone"));
  EXPECT_FALSE(ContainsSignInToken(".eyJ before eyJ"));
  EXPECT_TRUE(ContainsSignInToken("x.eyJ eyJ then .eyJ"));
  EXPECT_FALSE(ContainsSignInToken("nothing"));
}

}  // namespace
}  // namespace zizi
