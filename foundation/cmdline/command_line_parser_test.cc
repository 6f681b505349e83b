/*
 * Tests the command line parser through its public methods, its log lines and its XML output.
 * Parse supplies an argv shaped like the one main receives, and ArgumentsOf reads the XML back
 * through XMLParser, so comparing its result checks the written document as well as the map. Tests
 * that look at log lines create a UtilLogRecorder before the parser runs.
 */
#include "foundation/cmdline/command_line_parser.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/util_log_recorder.h"
#include "foundation/xml/xml_parser.h"

namespace VORERaruz {
namespace {

using testing::UtilLogRecorder;

// Parses "app" followed by `arguments`.
bool Parse(CommandLineParser& parser, std::vector<std::string> arguments) {
  // The parser skips argv[0], so a program name goes in front; without it the first argument under
  // test would be lost.
  arguments.insert(arguments.begin(), "/opt/Velna/Setup");
  std::vector<char*> argv;
  // The pointers lead into the strings of `arguments`, so the vector must not change until the
  // parser returns. It is a by-value copy, which leaves the caller's list alone.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  // The array ends with a null pointer as in main, but the count passed below leaves it out.
  argv.push_back(nullptr);
  return parser.parseCommandLineArguments(static_cast<int>(arguments.size()), argv.data());
}

// Rebuilds the map from the XML and checks the root's name on the way. Keys that are not XML names
// are missing from the result, even though the parser holds them.
std::map<std::string, std::string> ArgumentsOf(const CommandLineParser& parser) {
  std::string xml;
  EXPECT_TRUE(parser.getArgumentsXML(xml));
  XMLParser reader;
  EXPECT_TRUE(reader.initWithXMLString(xml)) << xml;
  void* root = nullptr;
  EXPECT_TRUE(reader.getRootNode(root));
  std::string tag;
  EXPECT_TRUE(reader.getNodeTag(root, tag));
  EXPECT_EQ("CommandLineArguments", tag);
  return reader.getMapFromNode(root);
}

TEST(CommandLineParserTest, ArgumentTable) {
  struct Case {
    std::vector<std::string> arguments;
    // Compared with the whole map read from the XML, so a surplus entry fails the row just as a
    // missing one does.
    std::map<std::string, std::string> stored;
    std::string errorLine;  // the level-50 line, or empty for none
  } cases[] = {
      {{}, {}, ""},
      {{"--silent=1", "--pipename=X7"}, {{"pipename", "X7"}, {"silent", "1"}}, ""},
      {{"--a=b=c"}, {{"a", "b=c"}}, ""},
      {{"--a= spaced \"value\" "}, {{"a", " spaced \"value\" "}}, ""},
      {{"--=x"}, {}, "The argument key or value is empty for --=x"},
      {{"--a="}, {}, "The argument key or value is empty for --a="},
      {{"--a"}, {}, "The argument does not contain any \"=\""},
      {{""}, {}, "The argument does not contain any \"=\""},
      {{"-a=b"},
       {},
       "The \"--\" is not there for the argument. Every argument should have \"--\""},
      {{"a=b"},
       {},
       "The \"--\" is not there for the argument. Every argument should have \"--\""},
      {{"-ps=1"},
       {},
       "The \"--\" is not there for the argument. Every argument should have \"--\""},
      {{"-psn_0_1"}, {}, ""},
      {{"-psn_0_12345", "--x=1"}, {{"x", "1"}}, ""},
      {{"--a=1", "--a=2"}, {{"a", "1"}}, "The argument a already sepecified"},
      {{"--Silent=1", "--silent=0"}, {{"Silent", "1"}, {"silent", "0"}}, ""},
  };
  for (const Case& c : cases) {
    std::string label = c.arguments.empty() ? "<none>" : c.arguments.front();
    // Recorder and parser are created anew for each row, so that nothing from an earlier row
    // counts.
    UtilLogRecorder log;
    CommandLineParser parser;
    EXPECT_TRUE(Parse(parser, c.arguments)) << label;
    for (const auto& [key, value] : c.stored) {
      std::string got;
      EXPECT_TRUE(parser.getValueForArgument(key, got)) << label << " " << key;
      EXPECT_EQ(value, got) << label;
    }
    EXPECT_EQ(c.stored, ArgumentsOf(parser)) << label;
    std::vector<std::string> errors;
    for (const std::string& line : log.Lines()) {
      // The prefix "50|CommandLineParser|" is 21 characters long, so substr(21) leaves the bare
      // message.
      if (line.rfind("50|CommandLineParser|", 0) == 0) errors.push_back(line.substr(21));
    }
    if (c.errorLine.empty()) {
      EXPECT_TRUE(errors.empty()) << label << ": " << log.Text();
    } else {
      // Comparing whole vectors also demands that the error was logged exactly once.
      EXPECT_EQ(std::vector<std::string>{c.errorLine}, errors) << label;
    }
  }
}

// With a count of 0 the parser logs two lines and fails before it reads any element of argv; with
// a count of 1 it succeeds and stores nothing.
TEST(CommandLineParserTest, FirstLinesAndArgcZero) {
  UtilLogRecorder log;
  CommandLineParser parser;
  char name[] = "Setup";
  char* argv[] = {name, nullptr};
  EXPECT_FALSE(parser.parseCommandLineArguments(0, argv));
  EXPECT_EQ(
      (std::vector<std::string>{
          "30|CommandLineParser|Parsing the command line provided. Number of command "
          "line arguments is 0",
          "50|CommandLineParser|Argument count is zero. There should be at least one i.e. "
          "name of application."}),
      log.Lines());
  // Drops the two lines of the failed call, so that index 1 below means the second line of the
  // next one.
  log.Clear();
  EXPECT_TRUE(parser.parseCommandLineArguments(1, argv));
  EXPECT_EQ(
      "20|CommandLineParser|First command line argument is Setup, Assuming the first "
      "argument to be executable address ignoring it.",
      log.Lines().at(1));
  std::string xml;
  ASSERT_TRUE(parser.getArgumentsXML(xml));
  XMLParser reader;
  ASSERT_TRUE(reader.initWithXMLString(xml));
  // Starting at -1 shows that the call really wrote the count, since 0 is the expected answer.
  int count = -1;
  void* root = nullptr;
  ASSERT_TRUE(reader.getRootNode(root));
  reader.getChildrenNodeList(root, &count);
  EXPECT_EQ(0, count);
}

// Values with broken UTF-8 or characters that XML forbids must still give a readable document. The
// rows also fix how many U+FFFD appear: each byte of an invalid sequence gets its own, so ED A0 80
// gives three, whereas EF BF BE is well-formed UTF-8 for a character XML excludes and gives one.
TEST(CommandLineParserTest, ArgumentsXmlParsesBackWhateverTheBytes) {
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string value;
    std::string text;  // as read back from the XML
  } cases[] = {
      {"plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\tb\nc", "a\tb\nc"},
      {"bad\xFF" "byte", "bad" + kFffd + "byte"},
      {"cut\xC3", "cut" + kFffd},
      {"bell\x07" "esc\x1B", "bell" + kFffd + "esc" + kFffd},
      {"over\xC0\xAFlong", "over" + kFffd + kFffd + "long"},
      {"sur\xED\xA0\x80rogate", "sur" + kFffd + kFffd + kFffd + "rogate"},
      {"non\xEF\xBF\xBE" "char", "non" + kFffd + "char"},
      {"<&>", "<&>"},
  };
  for (const Case& c : cases) {
    CommandLineParser parser;
    ASSERT_TRUE(parser.setValueForArgument("installDir", c.value));
    std::string xml;
    ASSERT_TRUE(parser.getArgumentsXML(xml));
    for (char byte : xml) {
      // A plain char may be signed; without the cast, bytes from 0x80 up could compare as negative
      // and fail the check.
      const auto value = static_cast<unsigned char>(byte);
      EXPECT_TRUE(value >= 0x20 || byte == '\n' || byte == '\t') << static_cast<int>(value);
    }
    XMLParser reader;
    ASSERT_TRUE(reader.initWithXMLString(xml)) << xml;
    std::string text;
    ASSERT_TRUE(reader.stringValueForXQuery("/CommandLineArguments/installDir", text));
    EXPECT_EQ(c.text, text);
  }
}

// The arguments lead to different log lines: a stored value, a repeated key, a key with a control
// byte and an empty key.
TEST(CommandLineParserTest, LogLinesCarryNoRawControlBytes) {
  UtilLogRecorder log;
  CommandLineParser parser;
  ASSERT_TRUE(Parse(parser, {"--installDir=/opt/\x1B[2Jx", "--installDir=again\x07",
                             "--bad\x01key=v", "--=\xFF"}));
  // Building the XML logs as well when it leaves out a key, so it has to run before the text is
  // collected.
  std::string xml;
  ASSERT_TRUE(parser.getArgumentsXML(xml));
  const std::string text = log.Text();
  EXPECT_NE(std::string::npos, text.find("Argument specified is --installDir=/opt/\xEF\xBF\xBD[2Jx"));
  for (char byte : text) {
    const auto value = static_cast<unsigned char>(byte);
    EXPECT_TRUE(value >= 0x20 || byte == '\n') << static_cast<int>(value);
    // The byte 0xFF occurs in no valid UTF-8, so finding it would mean that the last argument was
    // logged raw.
    EXPECT_NE(0xFF, value);
  }
}

// An argument whose name holds a byte that begins no UTF-8 sequence, with
// markup after it, is left out of the arguments' XML, which parses back with
// the other arguments.
TEST(CommandLineParserTest, ANameThatIsNotUtf8IsLeftOutOfTheXml) {
  CommandLineParser parser;
  ASSERT_TRUE(Parse(parser, {"--a\x80/><x y=\"1\"=v", "--silent=1"}));
  std::string xml;
  ASSERT_TRUE(parser.getArgumentsXML(xml));
  XMLParser reader;
  ASSERT_TRUE(reader.initWithXMLString(xml)) << xml;
  std::string text;
  EXPECT_TRUE(reader.stringValueForXQuery("/CommandLineArguments/silent", text));
  EXPECT_EQ("1", text);
  // Had the key been written as it stands, the markup inside it would have opened an element x.
  EXPECT_EQ(nullptr, reader.getNodeForXQuery("//x"));
}

// The secrets are searched for in the whole log text, so any line that carried one fails the test,
// including the line about the repeated "password" key.
TEST(CommandLineParserTest, SecretValuesAreMaskedInTheLog) {
  UtilLogRecorder log;
  CommandLineParser parser;
  ASSERT_TRUE(Parse(
      parser, {"--proxyPassword=hunter2", "--PROXYUSERNAME=alice", "--password=pw1",
               "--user=bob", "--proxy-user=u2", "--installDir=/opt/x", "--password=again"}));
  std::string text = log.Text();
  for (const char* secret : {"hunter2", "alice", "pw1", "bob", "u2", "again"}) {
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
  }
  EXPECT_NE(std::string::npos, text.find("Argument specified is --proxyPassword=****"));
  EXPECT_NE(std::string::npos, text.find("Argument specified is --installDir=/opt/x"));
  std::string value;
  ASSERT_TRUE(parser.getValueForArgument("proxyPassword", value));
  EXPECT_EQ("hunter2", value);  // only the log is masked

  // These rows call MaskedArgument directly. Everything after the first "=" is hidden, so "a=b"
  // disappears as a whole, while an empty value gets no asterisks.
  struct Case {
    const char* argument;
    const char* masked;
  } cases[] = {
      {"--proxyUserName=me", "--proxyUserName=****"},
      {"--Proxy-Password=a=b", "--Proxy-Password=****"},
      {"--username=", "--username="},
      {"--userName2=x", "--userName2=x"},
      {"-password=x", "-password=****"},
      {"password", "password"},
      {"--=x", "--=x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.masked, CommandLineParser::MaskedArgument(c.argument)) << c.argument;
  }
}

// The steps share one parser and build on each other, so their order matters. Keys that are not
// XML names can still be looked up, although the XML omits them.
TEST(CommandLineParserTest, SetValueAndInvalidXmlNames) {
  CommandLineParser parser;
  ASSERT_TRUE(Parse(parser, {"--1abc=x", "--a b=y", "--ok=z", "--amp=a&b<c>"}));
  std::string value;
  EXPECT_TRUE(parser.getValueForArgument("1abc", value));
  EXPECT_EQ("x", value);
  // Keys that are not XML names are left out; the XML still parses.
  EXPECT_EQ((std::map<std::string, std::string>{{"amp", "a&b<c>"}, {"ok", "z"}}),
            ArgumentsOf(parser));

  // A recognisable text shows that a failed lookup leaves the output string alone.
  value = "unchanged";
  EXPECT_FALSE(parser.getValueForArgument("missing", value));
  EXPECT_EQ("unchanged", value);
  EXPECT_FALSE(parser.setValueForArgument("ok", ""));
  EXPECT_FALSE(parser.setValueForArgument("", "v"));
  EXPECT_TRUE(parser.setValueForArgument("new", "n"));
  EXPECT_TRUE(parser.setValueForArgument("ok", "replaced"));
  ASSERT_TRUE(parser.getValueForArgument("ok", value));
  EXPECT_EQ("replaced", value);
  ASSERT_TRUE(parser.getValueForArgument("new", value));
  EXPECT_EQ("n", value);

  // A second parse adds and keeps existing keys.
  ASSERT_TRUE(Parse(parser, {"--ok=again", "--more=m"}));
  // The value set by hand survives "--ok=again", because a parse does not replace an existing key.
  ASSERT_TRUE(parser.getValueForArgument("ok", value));
  EXPECT_EQ("replaced", value);
  EXPECT_TRUE(parser.getValueForArgument("more", value));
}

}  // namespace
}  // namespace VORERaruz
