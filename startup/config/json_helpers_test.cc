/*
 * Checks the JSON helpers mostly through tables of small documents, each parsed afresh, so that a
 * case cannot affect the next. Lookup results are compared as compact JSON text, and conversions
 * start from a filled output to tell replacing from appending. The remaining tests cover map
 * filling, the parse and write round, the nesting limit and case-blind member lookup.
 */
#include "startup/config/json_helpers.h"

#include <gtest/gtest.h>

namespace {

// A failed expectation does not end the test; the caller then goes on with a null value, and the
// text is printed with the failure.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(ParseJson(text, value)) << text;
  return value;
}

TEST(JsonHelpersTest, PathLookupTable) {
  struct Case {
    const char* json;
    const char* path;
    const char* expected;  // compact JSON of the result, without the line feed
  } cases[] = {
      {R"({"a":{"b":5}})", "a.b", "5"},
      {R"({"a":{}})", "a.b", "null"},
      {R"({"a":7})", "a", "7"},
      {R"({"a":{"b":5}})", "a..b", "5"},
      {R"({"a":{"b":5}})", ".a.b.", "5"},
      {R"({"a":{"b":5}})", "", R"({"a":{"b":5}})"},
      {R"({"a":{"b":5}})", ".", R"({"a":{"b":5}})"},
      {R"({"A":{"bB":5}})", "a.Bb", "5"},  // member names ignore case
      {R"({"a":1,"A":2})", "A", "2"},      // an exact match wins
      {R"({"a":7})", "a.b", "null"},       // no member inside a number
      {R"([{"a":1}])", "a", "null"},
      {R"({"a":[1]})", "a", "[1]"},
  };
  for (const Case& c : cases) {
    // The parsed temporary lives until the end of this full statement. The reference into it must
    // be turned into text here and not be stored for a later line.
    std::string text = WriteCompactJson(getValueAtPath(Parse(c.json), c.path));
    EXPECT_EQ(std::string(c.expected) + "\n", text) << c.json << " " << c.path;
  }
}

TEST(JsonHelpersTest, ValueToStringTable) {
  struct Case {
    const char* json;
    const char* path;
    unsigned options;
    bool result;
    const char* text;  // expected out, starting from "<old>"
  } cases[] = {
      {R"({"v":2.0})", "v", 0, true, "2.000"},
      {R"({"v":1.5})", "v", 0, true, "1.500"},
      {R"({"v":-12})", "v", 0, true, "-12"},
      {R"({"v":18446744073709551615})", "v", 0, true, "18446744073709551615"},
      {R"({"v":true})", "v", 0, true, "true"},
      {R"({"v":false})", "v", 0, true, "false"},
      {R"({"v":"a b"})", "v", 0, true, "a b"},
      {R"({"v":null})", "v", 0, true, ""},
      {R"({})", "missing", 0, true, ""},
      {R"({"v":[1,"x",null]})", "v", kJsonRecurse, false, "<old>{|}1{|}x"},
      {R"({"v":[1,"x",null]})", "v", 0, false, "<old>"},
      {R"({"v":{"a":1,"b":"","c":[2,3]}})", "v", kJsonRecurse, false,
       "<old>{|}a=1{|}b{|}c=2{|}3"},
      {R"({"v":{"a":1}})", "v", 0, false, "<old>"},
  };
  for (const Case& c : cases) {
    // The old text shows the difference between the kinds: scalars and null overwrite it,
    // containers leave it in front or untouched.
    std::string out = "<old>";
    EXPECT_EQ(c.result, valueToString(Parse(c.json), out, c.path, c.options)) << c.json;
    EXPECT_EQ(c.text, out) << c.json;
  }
  // With an empty start no separator comes first, and the null element adds neither text nor
  // separator.
  std::string out;
  EXPECT_FALSE(valueToString(Parse(R"([1,"x",null])"), out, "", kJsonRecurse));
  EXPECT_EQ("1{|}x", out);
}

TEST(JsonHelpersTest, ObjectAsMap) {
  std::map<std::string, std::string> map;
  EXPECT_TRUE(getObjectAsMap(Parse(R"({"n":1,"s":"t","o":{}})"), &map, "", 0));
  EXPECT_EQ((std::map<std::string, std::string>{{"n", "1"}, {"s", "t"}}), map);
  map.clear();
  EXPECT_FALSE(getObjectAsMap(Parse("[]"), &map, "", 0));
  // The member "a" is an array, so nothing is added and the result is false although recursion is
  // on.
  EXPECT_FALSE(getObjectAsMap(Parse(R"({"o":{"a":[1]}})"), &map, "o", kJsonRecurse));
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(
      getObjectAsMap(Parse(R"({"a":{"b":true,"c":null}})"), &map, "a", kJsonPathPrefix));
  EXPECT_EQ((std::map<std::string, std::string>{{"a.b", "true"}, {"a.c", ""}}), map);
  // The path "a" finds the member "A", and the entry already stored under "b" is overwritten.
  map = {{"b", "old"}};
  EXPECT_TRUE(getObjectAsMap(Parse(R"({"A":{"b":2}})"), &map, "a", 0));
  EXPECT_EQ("2", map["b"]);
  EXPECT_FALSE(getObjectAsMap(Parse(R"({"a":1})"), nullptr, "", 0));
}

TEST(JsonHelpersTest, ParseAndCompactWrite) {
  Json::Value value;
  // Both comment styles are accepted and neither returns in the output. The members come back
  // sorted by name, so "a" precedes "b".
  EXPECT_TRUE(
      ParseJson("// leading comment\n{\"b\": [1, 2.5], /* inline */ \"a\": \"x\"}", value));
  EXPECT_EQ("{\"a\":\"x\",\"b\":[1,2.5]}\n", WriteCompactJson(value));
  Json::Value untouched("kept");
  EXPECT_FALSE(ParseJson("{\"a\":", untouched));
  EXPECT_FALSE(ParseJson("", untouched));
  EXPECT_EQ("kept", untouched.asString());
  Json::Value text("\xC3\xA9\"\n");
  EXPECT_EQ("\"\\u00e9\\\"\\n\"\n", WriteCompactJson(text));
  EXPECT_EQ("null\n", WriteCompactJson(Json::Value()));
}

// Nested(2) is "[[]]": balanced text that is valid JSON at any depth from 1 up, so a refusal can
// come from the depth alone.
std::string Nested(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(JsonHelpersTest, NestingBeyondTheLimitIsAFailureNotAThrow) {
  Json::Value value("kept");
  EXPECT_TRUE(ParseJson(Nested(100), value));
  // The first depth is one past the limit; the larger ones would recurse far deeper if the limit
  // did not stop the reader early.
  for (int depth : {kJsonMaxDepth + 1, 5000, 200000}) {
    Json::Value untouched("kept");
    bool parsed = true;
    EXPECT_NO_THROW(parsed = ParseJson(Nested(depth), untouched)) << depth;
    EXPECT_FALSE(parsed) << depth;
    EXPECT_EQ("kept", untouched.asString());
  }
  // The same limit is checked for objects, here 3000 levels around the number 1.
  std::string objects;
  for (int i = 0; i < 3000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(3000, '}');
  EXPECT_NO_THROW(EXPECT_FALSE(ParseJson(objects, value)));
}

TEST(JsonHelpersTest, FindMemberIgnoresCase) {
  Json::Value object = Parse(R"({"PackageName":"p","packageId":"i"})");
  ASSERT_NE(nullptr, FindMember(object, "packagename"));
  EXPECT_EQ("p", FindMember(object, "packagename")->asString());
  EXPECT_EQ("i", FindMember(object, "PACKAGEID")->asString());
  // "package" begins both names but equals neither, as lengths must match.
  EXPECT_EQ(nullptr, FindMember(object, "package"));
  EXPECT_EQ(nullptr, FindMember(Parse("[1]"), "a"));
  *FindMember(object, "PACKAGENAME") = "q";
  // The assignment went through the non-const overload into the object itself, and the member kept
  // its original spelling.
  EXPECT_EQ("q", object["PackageName"].asString());
}

}  // namespace
