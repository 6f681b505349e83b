/*
 * Fixes what callers of XMLParser see: query results, node handles, edits, and the exact text of
 * many log lines. Fixture tests parse a shared sample afresh each time, so an edit in one cannot
 * reach another; the remaining tests build their own parser. Handles obtained from queries, lists
 * or node creation are passed back into the read and edit calls of the same parser.
 * UtilLogRecorder collects log lines as level, component and message joined by "|", and it is
 * created just before the calls whose lines matter. Edits are often checked by writing the
 * document out and parsing it with a second parser.
 */
#include "foundation/xml/xml_parser.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/util_log_recorder.h"

namespace VORERaruz {
namespace {

using testing::UtilLogRecorder;

// Tests depend on its shape: repeated names in Dup, an element holding only comments, an empty
// one, and indentation between elements. Adding a child to the root changes the count of six
// expected in ChildrenSkipCommentsAndWhitespace.
constexpr const char* kDriver = R"(<?xml version="1.0" encoding="UTF-8"?>
<DriverInfo>
    <ProductInfo id="p1" kind="app">
        <Name>First</Name>
        <SAPCode>AAA</SAPCode>
    </ProductInfo>
    <!-- a comment -->
    <ProductInfo id="p2" kind="tool">
        <Name>Second</Name>
        <SAPCode>BBB</SAPCode>
    </ProductInfo>
    <prefs>
        <property key="piiNoticeShown">true</property>
        <property key='other'>false</property>
    </prefs>
    <Dup><k>1</k><k>2</k><j>3</j></Dup>
    <OnlyComments><!-- one --><!-- two --></OnlyComments>
    <Empty/>
</DriverInfo>
)";

class XMLParserTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running against a parser without a document.
  void SetUp() override { ASSERT_TRUE(parser_.initWithXMLString(kDriver)); }
  // For queries that must match. A failing one is reported with its text and returns "<unset>",
  // which also shows up in the caller's comparison.
  std::string Value(const std::string& query) {
    std::string out = "<unset>";
    EXPECT_TRUE(parser_.stringValueForXQuery(query, out)) << query;
    return out;
  }
  XMLParser parser_;
};

// Where several nodes match, the first in document order gives the value, so //SAPCode yields AAA.
// An element's value joins the text below it: Second and BBB become SecondBBB, with no indentation
// between them.
TEST_F(XMLParserTest, QueriesSelectByPathDescendantAttributeAndPredicate) {
  struct Case {
    const char* query;
    const char* value;
  } cases[] = {
      {"/DriverInfo/ProductInfo/Name", "First"},
      {"//SAPCode", "AAA"},
      {"/DriverInfo/ProductInfo/@id", "p1"},
      {"/DriverInfo/ProductInfo[@id='p2']/Name", "Second"},
      {"/DriverInfo/ProductInfo[@id=\"p2\" and @kind='tool']/SAPCode", "BBB"},
      {"/DriverInfo/prefs/property[@key='piiNoticeShown']", "true"},
      {"/DriverInfo/prefs/property[@key=\"other\"]", "false"},
      {"/DriverInfo/ProductInfo[2]", "SecondBBB"},  // string-value of an element
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, Value(c.query)) << c.query;
}

// A query without a match and a malformed one both fail and must leave the output as it was. Each
// of the three calls logs one line; the wording for the malformed query is not compared.
TEST_F(XMLParserTest, FailedQueriesLeaveOutputAndLogTheirLines) {
  UtilLogRecorder log;
  std::string out = "kept";
  EXPECT_FALSE(parser_.stringValueForXQuery("/DriverInfo/Missing", out));
  EXPECT_FALSE(parser_.stringValueForXQuery("/DriverInfo[", out));
  EXPECT_EQ("kept", out);
  EXPECT_EQ(nullptr, parser_.getNodeForXQuery("//Nothing"));
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(
      "20|XMLParser|Node count < 0 in stringValueForXQuery for query - /DriverInfo/Missing",
      lines[0]);
  EXPECT_EQ("20|XMLParser|Node count < 0 in getNodeForXQuery for query - //Nothing", lines[2]);
}

TEST_F(XMLParserTest, SecondInitIsRefusedAndTheFirstDocumentStays) {
  UtilLogRecorder log;
  EXPECT_FALSE(parser_.initWithXMLString("<Other><Name>x</Name></Other>"));
  EXPECT_EQ("First", Value("//Name"));
  // Compared letter by letter, and not the same text as initWithXMLPath logs in this situation, so
  // the two messages cannot be merged without changing a test.
  EXPECT_EQ(
      "40|XMLParser|Error Description : XML is already initialized, tring to initilize again.",
      log.Lines().at(0));
}

// The parser's own address serves as a node or list handle. It is not null but no node either, so
// each call must notice the missing document before it looks at what the handle points to.
TEST(XMLParserNotInitialisedTest, EveryQueryFailsWithTwoLogLines) {
  XMLParser parser;
  std::string out;
  std::vector<std::string> list;
  int count = 7;
  struct Case {
    const char* secondLine;
    std::function<bool()> call;  // true when the call failed as it should
  } cases[] = {
      {"Error in stringValueForXQuery for query - /a",
       [&] { return !parser.stringValueForXQuery("/a", out); }},
      {"Error in stringValueListForXQuery - /a",
       [&] { return !parser.stringValueListForXQuery("/a", list, &count); }},
      {"Error in getNodeForXQuery for query - /a",
       [&] { return parser.getNodeForXQuery("/a") == nullptr; }},
      {"Error in getNodeListForXQuery for query - /a",
       [&] { return parser.getNodeListForXQuery("/a", &count) == nullptr && count == 0; }},
      {"Error in getMapFromNode", [&] { return parser.getMapFromNode(&parser).empty(); }},
      {"Error in getNodeXMLString", [&] { return !parser.getNodeXMLString(&parser, out); }},
      {"Error invalid access in getNodeXMLStringOfNode",
       [&] { return !parser.getXMLStringOfNode(&parser, out); }},
      {"Error in getNodeAtIndexFromNodeList",
       [&] { return parser.getNodeAtIndexFromNodeList(&parser, 0) == nullptr; }},
      {"Error in getNodeAtIndexFromNodeList",
       [&] { return !parser.getNodeValueAtIndexFromNodeList(&parser, 0, out); }},
  };
  // A recorder per case ties the two lines to one call. getNodeValueAtIndexFromNodeList logs the
  // same pair as getNodeAtIndexFromNodeList, because it fetches its node through that method.
  for (const Case& c : cases) {
    UtilLogRecorder log;
    EXPECT_TRUE(c.call()) << c.secondLine;
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(2u, lines.size()) << c.secondLine;
    EXPECT_EQ("20|XMLParser|XML Not initialized", lines[0]);
    EXPECT_EQ(std::string("20|XMLParser|") + c.secondLine, lines[1]);
  }
  EXPECT_TRUE(list.empty());

  UtilLogRecorder log;
  // The output handle starts with a known value so that the check below can show that the failed
  // getRootNode left it alone. These three calls log one line each, without the general line in
  // front.
  void* root = &parser;
  EXPECT_FALSE(parser.getRootNode(root));
  EXPECT_FALSE(parser.getXMLString(out));
  EXPECT_FALSE(parser.setValueForXQuery("/a", "v"));
  EXPECT_EQ(&parser, root);
  EXPECT_EQ((std::vector<std::string>{
                "20|XMLParser|Error in getRootNode", "20|XMLParser|Error in getXMLString",
                "40|XMLParser|setValueForXQuery...XMLParser not initialized"}),
            log.Lines());
}

// Null alone does not tell an empty result from a bad query; the log does. In both cases the count
// is set to 0, which is why it starts at 5 each time.
TEST_F(XMLParserTest, NodeListWithNoSelectionIsNullWithoutLogButQueryErrorsAreLogged) {
  UtilLogRecorder log;
  int count = 5;
  EXPECT_EQ(nullptr, parser_.getNodeListForXQuery("/DriverInfo/Nothing", &count));
  EXPECT_EQ(0, count);
  EXPECT_TRUE(log.Lines().empty());
  count = 5;
  EXPECT_EQ(nullptr, parser_.getNodeListForXQuery("/DriverInfo[[", &count));
  EXPECT_EQ(0, count);
  ASSERT_EQ(1u, log.Lines().size());
  // Searched for rather than compared whole, since error details follow this text.
  EXPECT_NE(std::string::npos,
            log.Lines()[0].find("Node Not found in getNodeListForXQuery for query - "
                                "/DriverInfo[[ - err( "));
}

// The vector grows from call to call, while count covers the latest one: after names and ids it
// holds four values and count is 2. Matching nothing is a success here, unlike in
// stringValueForXQuery, and the count pointer may be null.
TEST_F(XMLParserTest, StringValueListAppendsAndCountsOnlyThisCall) {
  std::vector<std::string> values;
  int count = -1;
  ASSERT_TRUE(parser_.stringValueListForXQuery("//ProductInfo/Name", values, &count));
  EXPECT_EQ(2, count);
  ASSERT_TRUE(parser_.stringValueListForXQuery("//ProductInfo/@id", values, &count));
  EXPECT_EQ(2, count);
  EXPECT_EQ((std::vector<std::string>{"First", "Second", "p1", "p2"}), values);
  ASSERT_TRUE(parser_.stringValueListForXQuery("//Nothing", values, nullptr));
  EXPECT_EQ(4u, values.size());
  EXPECT_FALSE(parser_.stringValueListForXQuery("//[", values, &count));
}

// Two nodes make 0 and 1 the valid indexes, so -1 and 2 test both edges. The null list has a
// message of its own, so it must be told apart from a bad index.
TEST_F(XMLParserTest, NodeListIndexBoundsAndValues) {
  int count = 0;
  void* list = parser_.getNodeListForXQuery("//ProductInfo", &count);
  ASSERT_NE(nullptr, list);
  ASSERT_EQ(2, count);
  UtilLogRecorder log;
  EXPECT_EQ(nullptr, parser_.getNodeAtIndexFromNodeList(list, -1));
  EXPECT_EQ(nullptr, parser_.getNodeAtIndexFromNodeList(list, count));
  EXPECT_EQ(nullptr, parser_.getNodeAtIndexFromNodeList(nullptr, 0));
  EXPECT_EQ((std::vector<std::string>{
                "20|XMLParser|Error in getNodeAtIndexFromNodeList, invalid index - -1 ",
                "20|XMLParser|Error in getNodeAtIndexFromNodeList, invalid index - 2 ",
                "20|XMLParser|Error in getNodeAtIndexFromNodeList, ADNodeList is NULL"}),
            log.Lines());
  std::string tag;
  ASSERT_TRUE(parser_.getNodeTag(parser_.getNodeAtIndexFromNodeList(list, 1), tag));
  EXPECT_EQ("ProductInfo", tag);
  std::string value;
  ASSERT_TRUE(parser_.getNodeValueAtIndexFromNodeList(list, 0, value));
  // The value of ProductInfo joins the text of Name and SAPCode.
  EXPECT_EQ("FirstAAA", value);
  EXPECT_EQ((std::map<std::string, std::string>{{"id", "p2"}, {"kind", "tool"}}),
            parser_.getAttrsMapOfNode(parser_.getNodeAtIndexFromNodeList(list, 1)));
}

// getChildrenNodeList itself filters comments alone, so a count of six also shows that the
// indentation of the sample did not stay in the tree as text nodes.
TEST_F(XMLParserTest, ChildrenSkipCommentsAndWhitespace) {
  void* root = nullptr;
  ASSERT_TRUE(parser_.getRootNode(root));
  int count = -1;
  void* children = parser_.getChildrenNodeList(root, &count);
  ASSERT_NE(nullptr, children);
  ASSERT_EQ(6, count);  // two products, prefs, Dup, OnlyComments, Empty
  std::vector<std::string> tags;
  for (int i = 0; i < count; ++i) {
    std::string tag;
    EXPECT_TRUE(parser_.getNodeTag(parser_.getNodeAtIndexFromNodeList(children, i), tag));
    tags.push_back(tag);
  }
  EXPECT_EQ((std::vector<std::string>{"ProductInfo", "ProductInfo", "prefs", "Dup",
                                      "OnlyComments", "Empty"}),
            tags);
  // Without a place for the count there is no list, even for a valid node. With a null node the
  // count is still set to 0.
  EXPECT_EQ(nullptr, parser_.getChildrenNodeList(root, nullptr));
  count = 3;
  EXPECT_EQ(nullptr, parser_.getChildrenNodeList(nullptr, &count));
  EXPECT_EQ(0, count);
  // A node with nothing visible gives a list of length 0, whereas getNodeListForXQuery returns
  // null when nothing matches.
  ASSERT_NE(nullptr,
            parser_.getChildrenNodeList(parser_.getNodeForXQuery("//OnlyComments"), &count));
  EXPECT_EQ(0, count);
}

// Dup holds k=1, k=2 and j=3; the second k is dropped, and the map sorts j before k.
TEST_F(XMLParserTest, MapFromNodeKeepsTheFirstOfRepeatedNames) {
  EXPECT_EQ((std::map<std::string, std::string>{{"j", "3"}, {"k", "1"}}),
            parser_.getMapFromNode(parser_.getNodeForXQuery("/DriverInfo/Dup")));
  UtilLogRecorder log;
  EXPECT_TRUE(parser_.getMapFromNode(nullptr).empty());
  EXPECT_EQ("20|XMLParser|getMapFromNode ... node is null", log.Lines().at(0));
}

TEST_F(XMLParserTest, NodeXMLStringCases) {
  std::string out = "kept";
  {
    UtilLogRecorder log;
    // OnlyComments has children but none visible, so the call fails without a log line. Empty has
    // no children at all, which is logged.
    EXPECT_FALSE(parser_.getNodeXMLString(parser_.getNodeForXQuery("//OnlyComments"), out));
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(parser_.getNodeXMLString(parser_.getNodeForXQuery("//Empty"), out));
    EXPECT_FALSE(parser_.getNodeXMLString(nullptr, out));
    EXPECT_EQ((std::vector<std::string>{
                  "20|XMLParser|Error in getNodeXMLString, current node is null",
                  "20|XMLParser|Error in getNodeXMLString, node is null"}),
              log.Lines());
    // Three failed calls must not have touched the output.
    EXPECT_EQ("kept", out);
  }
  // getNodeXMLString writes the first child: an element for Dup, the bare text 3 for j.
  // getXMLStringOfNode writes the node itself, and for an attribute that is name="value".
  ASSERT_TRUE(parser_.getNodeXMLString(parser_.getNodeForXQuery("/DriverInfo/Dup"), out));
  EXPECT_EQ("<k>1</k>", out);
  ASSERT_TRUE(parser_.getNodeXMLString(parser_.getNodeForXQuery("//Dup/j"), out));
  EXPECT_EQ("3", out);
  ASSERT_TRUE(parser_.getXMLStringOfNode(parser_.getNodeForXQuery("/DriverInfo/Dup"), out));
  EXPECT_EQ("<Dup><k>1</k><k>2</k><j>3</j></Dup>", out);
  ASSERT_TRUE(parser_.getXMLStringOfNode(parser_.getNodeForXQuery("//ProductInfo/@kind"), out));
  EXPECT_EQ("kind=\"app\"", out);
}

TEST_F(XMLParserTest, SetValueReplacesContentAndKeepsOldHandlesValid) {
  // This handle points into the content that the next call replaces. The old child leaves the tree
  // but must not be freed, or reading its tag below would touch dead memory.
  void* name = parser_.getNodeForXQuery("//ProductInfo[1]/Name");
  ASSERT_NE(nullptr, name);
  ASSERT_TRUE(parser_.setValueForXQuery("//ProductInfo[1]", "a < b & c > d"));
  EXPECT_EQ("a < b & c > d", Value("//ProductInfo[1]"));
  std::string tag;
  ASSERT_TRUE(parser_.getNodeTag(name, tag));  // detached, still alive
  EXPECT_EQ("Name", tag);
  // The value is literal text: &amp; is stored as five characters and not decoded to "&", so it
  // reads back unchanged.
  ASSERT_TRUE(parser_.setValueForXQuery("//ProductInfo[2]/@kind", "x&amp;y\"z"));
  EXPECT_EQ("x&amp;y\"z", Value("//ProductInfo[2]/@kind"));
  // The query matches the text of both k elements; the check reads the first.
  ASSERT_TRUE(parser_.setValueForXQuery("//Dup/k/text()", "t"));
  EXPECT_EQ("t", Value("//Dup/k"));
  UtilLogRecorder log;
  EXPECT_FALSE(parser_.setValueForXQuery("", "v"));
  EXPECT_FALSE(parser_.setValueForXQuery("//Nothing", "v"));
  // The empty query is refused with one line. The query without a match gives two, one from the
  // node lookup and one from setValueForXQuery itself.
  EXPECT_EQ((std::vector<std::string>{
                "40|XMLParser|setValueForXQuery...invalid arguments",
                "20|XMLParser|Node count < 0 in getNodeForXQuery for query - //Nothing",
                "40|XMLParser|setValueForXQuery...no node for XQuery"}),
            log.Lines());
}

TEST(XMLParserEditTest, ValuesSurviveARoundTrip) {
  // Holds the characters that have to be escaped in text or in attributes, an entity lookalike,
  // and two- and three-byte UTF-8, so a missing or doubled escape changes the value on the way
  // back.
  const std::string tricky = "a & b < c > d \"q\" 's' &amp; \xC3\xA9t\xC3\xA9 \xE6\x97\xA5";
  XMLParser writer;
  ASSERT_TRUE(writer.initWithXMLString("<messageData/>"));
  void* root = nullptr;
  ASSERT_TRUE(writer.getRootNode(root));
  void* child = nullptr;
  ASSERT_TRUE(writer.addChildToNode("value", tricky, root, child));
  ASSERT_TRUE(writer.addAttributeToNode(child, "attr", tricky));
  std::string text;
  ASSERT_TRUE(writer.getXMLString(text));
  EXPECT_NE(std::string::npos, text.find("\xC3\xA9t\xC3\xA9"));  // UTF-8, not references

  XMLParser reader;
  ASSERT_TRUE(reader.initWithXMLString(text)) << text;
  std::string value;
  ASSERT_TRUE(reader.stringValueForXQuery("/messageData/value", value));
  EXPECT_EQ(tricky, value);
  ASSERT_TRUE(reader.stringValueForXQuery("/messageData/value/@attr", value));
  EXPECT_EQ(tricky, value);
}

// Whatever bytes a value holds, every setter stores what XML can carry, so
// the document parses back: what is not UTF-8 or not an XML character
// becomes U+FFFD, everything else stays.
TEST(XMLParserEditTest, ValuesXmlCannotHoldAreReplacedAndParseBack) {
  const std::string r = "\xEF\xBF\xBD";
  // A bad byte costs one U+FFFD each, so E6 97, a three-byte sequence cut short, gives two; a
  // complete but forbidden character such as U+FFFE gives one. The literal with controls is split
  // because a hex escape would otherwise swallow the letter after it, as in \x01b.
  struct Case {
    std::string value;
    std::string stored;
  } cases[] = {
      {"\xDF\xDF\xDF", r + r + r},  // lead bytes without followers
      {"a\x01"
       "b\x1F"
       "c\x7F",
       "a" + r + "b" + r + "c\x7F"},                   // C0 controls; DEL is allowed
      {std::string("x") + '\0' + "y", "x" + r + "y"},  // NUL
      {"\t\n\r", "\t\n\r"},                            // the three allowed controls
      {"\xC0\xAF", r + r},                             // overlong "/"
      {"\xED\xA0\x80", r + r + r},                     // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},             // past U+10FFFF
      {"\xEF\xBF\xBE\xEF\xBF\xBF", r + r},             // U+FFFE, U+FFFF
      {"\xE6\x97\xA5\xF0\x9F\x98\x80", "\xE6\x97\xA5\xF0\x9F\x98\x80"},  // kept
      {"\xE6\x97", r + r},                                               // cut short at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value));
    EXPECT_EQ(c.stored, XMLParser::xmlSafeText(c.value));
    // The value goes in by each route: a child with a value, an attribute, setValueForXQuery on an
    // element and on an attribute, and a node created first and attached later.
    XMLParser writer;
    ASSERT_TRUE(writer.initWithXMLString("<m><set a=\"\">old</set></m>"));
    void* root = nullptr;
    ASSERT_TRUE(writer.getRootNode(root));
    void* child = nullptr;
    ASSERT_TRUE(writer.addChildToNode("added", c.value, root, child));
    ASSERT_TRUE(writer.addAttributeToNode(child, "attr", c.value));
    ASSERT_TRUE(writer.setValueForXQuery("/m/set", c.value));
    ASSERT_TRUE(writer.setValueForXQuery("/m/set/@a", c.value));
    void* detached = nullptr;
    ASSERT_TRUE(writer.createNodeWithNameAndValue("moved", c.value, detached));
    ASSERT_TRUE(writer.addChildToNode(detached, root));
    std::string text;
    ASSERT_TRUE(writer.getXMLString(text));

    XMLParser reader;
    ASSERT_TRUE(reader.initWithXMLString(text)) << text;
    // One query per route. Tab and newline come back from the attributes only if they were written
    // as character references, since a parser turns the raw characters into spaces there.
    for (const char* query :
         {"/m/added", "/m/added/@attr", "/m/set", "/m/set/@a", "/m/moved"}) {
      std::string value;
      ASSERT_TRUE(reader.stringValueForXQuery(query, value)) << query;
      EXPECT_EQ(c.stored, value) << query;
    }
  }
}

// A comment or processing instruction is refused a value that would end it
// early; one it can hold is set.
TEST(XMLParserEditTest, MarkupValuesThatWouldEndTheMarkupAreRefused) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<m><!--c--><?p d?></m>"));
  // "--" may not occur inside a comment, and a trailing "-" would join the closing "-->" to make
  // "--->". "?>" would end the instruction. The two values accepted below hold the same characters
  // in harmless order.
  EXPECT_FALSE(parser.setValueForXQuery("/m/comment()", "a--b"));
  EXPECT_FALSE(parser.setValueForXQuery("/m/comment()", "a-"));
  EXPECT_FALSE(parser.setValueForXQuery("/m/processing-instruction()", "a?>b"));
  EXPECT_TRUE(parser.setValueForXQuery("/m/comment()", "a-b"));
  EXPECT_TRUE(parser.setValueForXQuery("/m/processing-instruction()", "a?b>"));
  std::string text;
  ASSERT_TRUE(parser.getXMLString(text));
  // Parsing the output again shows that the accepted values left the markup intact.
  XMLParser reader;
  ASSERT_TRUE(reader.initWithXMLString(text)) << text;
  std::string value;
  ASSERT_TRUE(reader.stringValueForXQuery("/m/comment()", value));
  EXPECT_EQ("a-b", value);
}

TEST(XMLParserEditTest, CreatedNodesWorkWithoutADocumentAndAreFreed) {
  // No document is loaded, so the created nodes belong to none, and links between them have to
  // work all the same.
  XMLParser parser;
  void* outer = nullptr;
  void* inner = nullptr;
  ASSERT_TRUE(parser.createNodeWithNameAndValue("outer", "", outer));
  ASSERT_TRUE(parser.createNodeWithNameAndValue("inner", "v", inner));
  ASSERT_TRUE(parser.addChildToNode(inner, outer));
  void* unused = nullptr;
  // Never attached, so the parser's own record of created nodes is the one way to free it.
  ASSERT_TRUE(parser.createNodeWithNameAndValue("unused", "w", unused));
  ASSERT_TRUE(parser.addChildToNode("leaf", "x", inner));
  // The parser frees "outer" (with its subtree) and "unused" when it goes;
  // the leak checker would catch anything left.
}

TEST(XMLParserEditTest, InvalidNamesAreRefused) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<r/>"));
  void* root = nullptr;
  ASSERT_TRUE(parser.getRootNode(root));
  UtilLogRecorder log;
  void* node = nullptr;
  // Covers an empty name, a bad first character, a space, markup and a colon. A prefix that is
  // nowhere declared would make the written document fail to parse, as <p:a/> does in
  // MalformedTextIsRefusedWithItsReason.
  for (const char* name : {"", "1abc", "a b", "a:b", "<x>", "-a"}) {
    EXPECT_FALSE(parser.createNodeWithNameAndValue(name, "v", node)) << name;
    EXPECT_FALSE(parser.addAttributeToNode(root, name, "v")) << name;
  }
  // Two lines are logged, first by the creation step and then by addChildToNode, so the last line
  // of the log is the latter's.
  EXPECT_FALSE(parser.addChildToNode("9", "v", root));
  EXPECT_EQ("20|XMLParser|Error in createNodeWithNameAndValue, XML Not initialized.",
            log.Lines().at(0));
  EXPECT_EQ("20|XMLParser|createNodeWithNameAndValue fails inside addChildToNode!",
            log.Lines().back());
  EXPECT_TRUE(parser.addAttributeToNode(root, "a", "1"));
  // The second attribute of the same name is refused and not overwritten; with both in place the
  // text could not be parsed again.
  EXPECT_FALSE(parser.addAttributeToNode(root, "a", "2"));
  std::string text;
  ASSERT_TRUE(parser.getXMLString(text));
  XMLParser again;
  EXPECT_TRUE(again.initWithXMLString(text)) << text;
}

// A name is judged from end to end: a byte that begins no UTF-8 sequence,
// anywhere in it, refuses it with whatever follows, so that no markup rides
// in behind it; a name the check accepts gives a document that parses back.
TEST(XMLParserEditTest, ANameMustBeWellFormedUtf8FromEndToEnd) {
  // The row with markup behind a stray continuation byte is the telling one: a check that stopped
  // at the bad byte and accepted what came before would let the rest through as a new element.
  struct Case {
    const char* what;
    std::string name;
    bool valid;
  } cases[] = {
      {"ASCII", "installLocation", true},
      {"letters past ASCII", "caf\xC3\xA9", true},
      {"a CJK letter", "\xE5\x90\x8D", true},
      {"a continuation byte, then markup", "a\x80/><x y=\"1\"", false},
      {"a Latin-1 letter", "caf\xE9", false},
      {"a Latin-1 letter first", "\xE9t\xE9", false},
      {"a sequence cut by the end", "ab\xC3", false},
      {"an overlong letter", "a\xC1\x81", false},
      {"a surrogate", "a\xED\xA0\x80", false},
      {"a five-byte lead", "a\xF8\x88\x80\x80\x80", false},
  };
  for (const Case& c : cases) {
    // Names the case in words, because several of the names are not printable text.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.valid, XMLParser::isValidElementName(c.name));
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString("<r/>"));
    void* root = nullptr;
    ASSERT_TRUE(parser.getRootNode(root));
    EXPECT_EQ(c.valid, parser.addChildToNode(c.name, "v", root));
    EXPECT_EQ(c.valid, parser.addAttributeToNode(root, c.name, "v"));
    std::string text;
    ASSERT_TRUE(parser.getXMLString(text));
    XMLParser again;
    // Runs for refused names too: the refusal must leave the document as it was, able to be
    // written and parsed.
    EXPECT_TRUE(again.initWithXMLString(text)) << text;
    std::string value;
    if (c.valid) {
      EXPECT_TRUE(again.stringValueForXQuery("/r/@" + c.name, value)) << text;
      EXPECT_EQ("v", value);
    }
  }
}

// A text is read as UTF-8 whatever it declares: a byte that begins no
// UTF-8 sequence (a Latin-1 letter) makes it no document, so no value read
// from XML holds one.
TEST(XMLParserInitTest, ATextWithAByteThatIsNotUtf8DoesNotParse) {
  // E9 opens a three-byte sequence, but the next byte is "<" or a quote and cannot continue it. It
  // is tried in text, in an attribute and under an explicit UTF-8 declaration.
  for (const char* text : {"<a>/opt/caf\xE9</a>", "<a p=\"/opt/caf\xE9\"/>",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>caf\xE9</a>"}) {
    SCOPED_TRACE(text);
    XMLParser parser;
    EXPECT_FALSE(parser.initWithXMLString(text));
  }
}

TEST(XMLParserEditTest, MovingDetachingAndDeletingOwnEveryNodeOnce) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<r><a><x>1</x><y>t</y></a><b/></r>"));
  // Handles are taken before any edit and used to the end, so each move or delete below must leave
  // them valid.
  void* a = parser.getNodeForXQuery("/r/a");
  void* b = parser.getNodeForXQuery("/r/b");
  void* x = parser.getNodeForXQuery("/r/a/x");
  void* text = parser.getNodeForXQuery("/r/a/y/text()");
  ASSERT_TRUE(a && b && x && text);

  ASSERT_TRUE(parser.addChildToNode(x, b));  // move: a loses x
  std::string out;
  ASSERT_TRUE(parser.getXMLStringOfNode(a, out));
  EXPECT_EQ("<a><y>t</y></a>", out);
  ASSERT_TRUE(parser.getXMLStringOfNode(b, out));
  EXPECT_EQ("<b><x>1</x></b>", out);

  // A text node appended next to text stays a node of its own.
  ASSERT_TRUE(parser.addChildToNode(text, x));
  // The element x now has two text nodes, 1 and t, and its value joins them. Had they been merged,
  // the handle to the second would point to freed memory.
  ASSERT_TRUE(parser.stringValueForXQuery("/r/b/x", out));
  EXPECT_EQ("1t", out);

  UtilLogRecorder log;
  // By now x lies under b, so this would make b its own ancestor. The next line tries the shortest
  // such loop, a node placed into itself.
  EXPECT_FALSE(parser.addChildToNode(b, x));  // into its own descendant
  EXPECT_FALSE(parser.addChildToNode(b, b));
  EXPECT_FALSE(parser.addChildToNode(nullptr, b));
  EXPECT_TRUE(parser.deleteNode(nullptr));
  // The two refused moves above fill entries 0 and 1, so the null cases are at 2 and 3. deleteNode
  // reports success on null but still logs a line.
  EXPECT_EQ("20|XMLParser|Error in addChildToNode, newNode or node is null!", log.Lines()[2]);
  EXPECT_EQ("20|XMLParser|Error in deleteNode, node is null!", log.Lines()[3]);

  EXPECT_TRUE(parser.deleteNode(x));
  EXPECT_TRUE(parser.deleteNode(x));  // twice: still freed once
  EXPECT_EQ(nullptr, parser.getNodeForXQuery("/r/b/x"));
  ASSERT_TRUE(parser.addChildToNode(x, a));  // re-attached: owned by the tree again
  // Deleting a takes x out along with it. Below, x is still written as <x>1t</x> through its
  // handle, although no query from the root reaches it any more.
  EXPECT_TRUE(parser.deleteNode(a));         // a and its subtree are detached
  void* created = nullptr;
  ASSERT_TRUE(parser.createNodeWithNameAndValue("c", "v", created));
  ASSERT_TRUE(parser.addChildToNode(created, b));
  // The query matches nothing and returns null, which deleteNode accepts.
  EXPECT_TRUE(parser.deleteNode(parser.getNodeForXQuery("/r/b/@missing")));
  ASSERT_TRUE(parser.getXMLStringOfNode(x, out));
  EXPECT_EQ("<x>1t</x>", out);
  // What remains in the document is b with the created c, so the root's value is v.
  ASSERT_TRUE(parser.stringValueForXQuery("/r", out));
  EXPECT_EQ("v", out);
}

TEST(XMLParserEditTest, DeletedAttributeAndQueriedDocumentNodeAreSafe) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<r k='1'><a/></r>"));
  void* attribute = parser.getNodeForXQuery("/r/@k");
  ASSERT_NE(nullptr, attribute);
  // An attribute is reached through properties and not through children, so deleting one takes a
  // separate path in the tree and the map must come back empty.
  EXPECT_TRUE(parser.deleteNode(attribute));
  EXPECT_TRUE(parser.getAttrsMapOfNode(parser.getNodeForXQuery("/r")).empty());
  void* document = parser.getNodeForXQuery("/");
  ASSERT_NE(nullptr, document);
  // Deleting the document reports success but changes nothing: /r/a is still found below. A
  // document node also has no tag to return.
  EXPECT_TRUE(parser.deleteNode(document));
  std::string tag;
  EXPECT_FALSE(parser.getNodeTag(document, tag));
  EXPECT_TRUE(parser.getNodeTag(parser.getNodeForXQuery("/r/a"), tag));
}

TEST(XMLParserInitTest, DeclaredEncodingOfATextIsIgnored) {
  XMLParser parser;
  // The declaration says ISO-8859-1 but the bytes are UTF-8. If it were obeyed, C3 A9 would be
  // read as two characters instead of one; the written document declares UTF-8 to match its bytes.
  ASSERT_TRUE(parser.initWithXMLString(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>"));
  std::string out;
  ASSERT_TRUE(parser.stringValueForXQuery("/a", out));
  EXPECT_EQ("\xC3\xA9", out);
  ASSERT_TRUE(parser.getXMLString(out));
  EXPECT_NE(std::string::npos, out.find("encoding=\"UTF-8\""));
}

TEST(XMLParserInitTest, MalformedTextIsRefusedWithItsReason) {
  UtilLogRecorder log;
  // The last text is well formed apart from its undeclared prefix, and that is enough for refusal.
  // The first shows that an empty text is no document either.
  for (const char* text : {"", "<a>", "<a></b>", "not xml", "<p:a/>"}) {
    XMLParser parser;
    EXPECT_FALSE(parser.initWithXMLString(text)) << text;
  }
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(0u, line.find("20|XMLParser|Error in initWithXMLString, error description - "))
        << line;
  }
  // One line per refused text. Without this count the loop above would also pass on an empty log.
  EXPECT_EQ(5u, log.Lines().size());
}

}  // namespace
}  // namespace VORERaruz
