// Untrusted documents and the file writer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/base/scoped_fd.h"
#include "foundation/xml/xml_parser.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"

namespace VORERaruz {
namespace {

using testing::UtilLogRecorder;
using velna::testing::ReadFile;
using velna::testing::TempDir;

// Planted in the files that the documents point to, so finding it in a parser's output proves that
// one of them was read.
constexpr const char* kSecret = "top-secret-content";

// Everything a parsed document shows of itself: the whole text and the
// string value of the root.
std::string Visible(XMLParser& parser) {
  std::string text, value;
  EXPECT_TRUE(parser.getXMLString(text));
  EXPECT_TRUE(parser.stringValueForXQuery("/*", value));
  return text + "\n" + value;
}

// A loopback listener; Connected() tells whether anything connected.
class Listener {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // kernel completes connections into the listen backlog by itself, so one made during a parse is
  // still waiting when Connected() asks later.
  Listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(0, bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(0, listen(fd_.get(), 4));
    EXPECT_EQ(0, getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length));
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }
  bool Connected() {
    // The socket is non-blocking: with nobody waiting, accept fails at once and the descriptor is
    // invalid. A waiting connection is taken off the queue, so each call reports a different one.
    velna::ScopedFd client(accept(fd_.get(), nullptr, nullptr));
    return client.valid();
  }

 private:
  velna::ScopedFd fd_;
  int port_ = 0;
};

TEST(XMLParserSafetyTest, ExternalEntitiesAreNeverRead) {
  TempDir dir;
  std::string secret = dir.WriteFile("secret.txt", kSecret);
  // The entity leak is declared in this file alone, so &leak; can yield the secret only if the DTD
  // is loaded.
  std::string dtd =
      dir.WriteFile("evil.dtd", std::string("<!ENTITY leak \"") + kSecret + "\">");
  Listener listener;
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/x";
  // Covers general entities in text and in an attribute, parameter entities, external subsets and
  // XInclude, aimed at local files by URL or bare path, or at the listener.
  const std::string documents[] = {
      "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret + "\">]><r>a&e;b</r>",
      "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + secret + "\">]><r v=\"&e;\">&e;</r>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]><r>&leak;</r>",
      "<!DOCTYPE r SYSTEM \"file://" + dtd + "\"><r>&leak;</r>",
      "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + url + "\">]><r>&e;</r>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]><r/>",
      "<!DOCTYPE r SYSTEM \"" + url + "\"><r/>",
      "<r xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"file://" + secret +
          "\" parse=\"text\"/></r>",
  };
  for (const std::string& document : documents) {
    XMLParser parser;
    if (!parser.initWithXMLString(document)) continue;  // refusing is fine too
    std::string visible = Visible(parser);
    EXPECT_EQ(std::string::npos, visible.find(kSecret)) << document;
    // The declarations must be gone from the written text too, otherwise the next reader of that
    // text would meet them again.
    EXPECT_EQ(std::string::npos, visible.find("ENTITY")) << document;
  }
  // Loading by path is a second way in, so the first document is tried that way as well.
  std::string path = dir.WriteFile("doc.xml", documents[0]);
  XMLParser fromFile;
  ASSERT_TRUE(fromFile.initWithXMLPath(path));
  std::string value;
  ASSERT_TRUE(fromFile.stringValueForXQuery("/r", value));
  EXPECT_EQ("ab", value);  // the reference is dropped, its file never read
  // The listener has lived through every parse above, so one check at the end covers them.
  EXPECT_FALSE(listener.Connected());
}

TEST(XMLParserSafetyTest, InternalEntitiesAreNotExpanded) {
  XMLParser parser;
  // &amp; and &#65; need no declaration and are still decoded. The root's text is therefore 1, 2,
  // & and A, with nothing where &e; stood.
  ASSERT_TRUE(parser.initWithXMLString(
      "<!DOCTYPE r [<!ENTITY e \"inner\">]><r a=\"x&e;y\">1&e;2<c>&amp;&#65;</c></r>"));
  std::string value;
  ASSERT_TRUE(parser.stringValueForXQuery("/r", value));
  EXPECT_EQ("12&A", value);
  ASSERT_TRUE(parser.stringValueForXQuery("/r/@a", value));
  EXPECT_EQ("xy", value);
}

TEST(XMLParserSafetyTest, EntityBombsDoNotBlowUp) {
  std::string laughs = "<!DOCTYPE lolz [<!ENTITY lol \"lollollollollollollollollollol\">";
  std::string previous = "lol";
  // Each level refers ten times to the one before, so &lol9; stands for 10^9 copies of the first
  // string.
  for (int level = 1; level <= 9; ++level) {
    std::string name = "lol" + std::to_string(level);
    laughs += "<!ENTITY " + name + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&" + previous + ";";
    laughs += "\">";
    previous = name;
  }
  laughs += "]><lolz a=\"&lol9;\">&lol9;</lolz>";

  // One level deep, yet 20,000 references to 50,000 characters would expand to 10^9 characters.
  std::string quadratic = "<!DOCTYPE r [<!ENTITY big \"" + std::string(50000, 'x') + "\">]><r>";
  for (int i = 0; i < 20000; ++i) quadratic += "&big;";
  quadratic += "</r>";

  // The nested bomb is refused by the parser's amplification limit; the flat
  // one parses, and its references are dropped rather than expanded.
  XMLParser nested;
  EXPECT_FALSE(nested.initWithXMLString(laughs));
  XMLParser flat;
  ASSERT_TRUE(flat.initWithXMLString(quadratic));
  // Visible() includes the written document, so this also shows that neither the 50,000-character
  // declaration nor the references (5 bytes each, 100,000 in all) are kept.
  EXPECT_LT(Visible(flat).size(), 1000u);
}

TEST(XMLParserSafetyTest, SizeCapRefusesLargerDocuments) {
  TempDir dir;
  // 200 characters plus 7 for the tags make 207 bytes, well over the cap of 100 used below.
  std::string document = "<r>" + std::string(200, 'x') + "</r>";
  std::string path = dir.WriteFile("big.xml", document);
  UtilLogRecorder log;
  XMLParser fromText;
  fromText.setMaxDocumentSize(100);
  EXPECT_FALSE(fromText.initWithXMLString(document));
  XMLParser fromFile;
  fromFile.setMaxDocumentSize(100);
  EXPECT_FALSE(fromFile.initWithXMLPath(path));
  EXPECT_NE(std::string::npos, log.Text().find("Could not read data from path " + path));
  XMLParser roomy;
  // A cap equal to the document's size still admits it: the limit is inclusive.
  roomy.setMaxDocumentSize(document.size());
  EXPECT_TRUE(roomy.initWithXMLPath(path));
}

TEST(XMLParserSafetyTest, ElementsWithTooManyAttributesAreRefusedQuickly) {
  // The names a0, a1 and so on are distinct, so the element is well formed and its attribute count
  // is the one reason to refuse it.
  auto element = [](size_t attributes, const std::string& before = "") {
    std::string text = before + "<r";
    for (size_t i = 0; i < attributes; ++i) text += " a" + std::to_string(i) + "=\"v\"";
    return text + "/>";
  };
  // 1024 attributes pass and 1025 do not, at the root or deeper down. The runs of 5000 equals
  // signs exceed the limit, so a check that merely counted "=" would refuse documents that must
  // parse.
  struct Case {
    std::string document;
    bool parses;
  } cases[] = {
      {element(1024), true},
      {element(1025), false},
      {"<r><c>" + element(200000) + "</c></r>", false},
      // "=" in values, comments, CDATA, instructions and the document type
      // are no attributes.
      {"<r a='=====' b=\"==>\"><!-- " + std::string(5000, '=') + " --><![CDATA[" +
           std::string(5000, '=') + "]]><?pi " + std::string(5000, '=') + "?>" +
           std::string(5000, '=') + "</r>",
       true},
      {"<!DOCTYPE r [<!ENTITY e \"" + std::string(5000, '=') + "\"><!-- = -->]>" + element(10),
       true},
  };
  for (const Case& c : cases) {
    UtilLogRecorder log;
    XMLParser parser;
    EXPECT_EQ(c.parses, parser.initWithXMLString(c.document)) << c.document.substr(0, 60);
    if (!c.parses) {
      // The logged reason shows that the count caused the refusal and not some other parse error.
      EXPECT_NE(std::string::npos, log.Text().find("an element has more than 1024 attributes"))
          << log.Text();
    }
  }
  TempDir dir;
  UtilLogRecorder log;
  XMLParser fromFile;
  EXPECT_FALSE(fromFile.initWithXMLPath(dir.WriteFile("driver.xml", element(40000))));
  EXPECT_NE(std::string::npos, log.Text().find("an element has more than 1024 attributes"));
}

// Declarations nested inside each other's brackets, far deeper than a call
// stack could follow one frame a level, are walked to their end: an element
// after them is still checked, and an unclosed nest is refused as not XML.
TEST(XMLParserSafetyTest, DeeplyNestedDeclarationsAreWalkedWithoutRecursion) {
  constexpr int kLevels = 1'000'000;
  std::string open;
  std::string close;
  for (int i = 0; i < kLevels; ++i) {
    // Each level opens one bracket that counts. On even levels a quoted "[" and a "]>" inside an
    // instruction and a comment must not count, or the closers would no longer match.
    open += i % 2 ? "<!A[" : "<!B '[' [<?p ]>?><!-- ]> -->";
    close += "]>";
  }
  std::string attributes = "<r";
  for (int i = 0; i < 1025; ++i) attributes += " a" + std::to_string(i) + "=\"v\"";
  attributes += "/>";
  // The first nest is never closed. The second is closed, so the walk must reach the 1025
  // attributes behind it. The third sits inside an element, where such declarations are not XML.
  struct Case {
    std::string document;
    const char* logged;
  } cases[] = {
      {open, "Error in initWithXMLString"},
      {open + close + attributes, "an element has more than 1024 attributes"},
      {"<r>" + open + "</r>", "Error in initWithXMLString"},
  };
  for (const Case& c : cases) {
    UtilLogRecorder log;
    XMLParser parser;
    EXPECT_FALSE(parser.initWithXMLString(c.document));
    EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << log.Text().substr(0, 300);
  }
  TempDir dir;
  XMLParser fromFile;
  EXPECT_FALSE(fromFile.initWithXMLPath(dir.WriteFile("driver.xml", open)));
}

TEST(XMLParserFileTest, OnlyRegularFilesWithinTheDefaultBoundAreRead) {
  TempDir dir;
  std::string fifo = dir.Path("driver.xml");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  UtilLogRecorder log;
  XMLParser parser;
  EXPECT_FALSE(parser.initWithXMLPath(fifo));  // no writer: a blocking open would hang
  EXPECT_NE(std::string::npos, log.Text().find("Error Description not a regular file"));
  // The content alone is 33,554,432 bytes, exactly the default bound; the 7 bytes of tags push the
  // file over it.
  std::string big = "<r>" + std::string(32 * 1024 * 1024, 'x') + "</r>";
  XMLParser large;
  EXPECT_FALSE(large.initWithXMLPath(dir.WriteFile("big.xml", big)));
  EXPECT_NE(std::string::npos, log.Text().find("file larger than 33554432 bytes"));
}

TEST(XMLParserFileTest, ReadFailuresAreLogged) {
  TempDir dir;
  UtilLogRecorder log;
  XMLParser missing;
  EXPECT_FALSE(missing.initWithXMLPath(dir.Path("none.xml")));
  XMLParser broken;
  std::string path = dir.WriteFile("broken.xml", "<a><b></a>");
  EXPECT_FALSE(broken.initWithXMLPath(path));
  std::vector<std::string> lines = log.Lines();
  // Two lines come from the missing file and two from the broken one. The size is asserted first
  // because the lines are then read by index.
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("40|XMLParser|ERROR invalid xml file path. Could not read data from path " +
                dir.Path("none.xml"),
            lines[0]);
  // Just the start is compared, as the rest is the description of the read error.
  EXPECT_EQ(0u, lines[1].find("40|XMLParser|Error Description "));
  EXPECT_EQ("40|XMLParser|Error in initWithXMLPath " + path, lines[2]);
  XMLParser good;
  ASSERT_TRUE(good.initWithXMLPath(dir.WriteFile("good.xml", "<a>\xC3\xA9</a>")));
  // The path leads to a broken file, yet the logged line is about the second initialisation: that
  // check comes before the file's content matters.
  EXPECT_FALSE(good.initWithXMLPath(path));
  EXPECT_EQ(
      "40|XMLParser|Error Description : XML is already initialized, trying to "
      "initilize again.",
      log.Lines().back());
}

TEST(XMLParserFileTest, WriterReplacesALinkAndRefusesLinkedFolders) {
  TempDir dir;
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><prefs><v>\xC3\xA9</v></prefs>"));
  std::string expected;
  ASSERT_TRUE(parser.getXMLString(expected));

  std::string target = dir.WriteFile("target.xml", "original");
  std::string link = dir.Path("link.xml");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  ASSERT_TRUE(parser.writeXMLToFilePathInUTF8(link, false));
  // lstat looks at the path itself and stat would follow a link, so a regular file here proves
  // that the link was replaced.
  struct stat info {};
  ASSERT_EQ(0, lstat(link.c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0644u, info.st_mode & 07777);
  EXPECT_EQ("original", ReadFile(target));
  EXPECT_EQ(expected, ReadFile(link));
  XMLParser reread;
  ASSERT_TRUE(reread.initWithXMLPath(link));
  std::string value;
  ASSERT_TRUE(reread.stringValueForXQuery("/prefs/v", value));
  EXPECT_EQ("\xC3\xA9", value);

  // The folder is now the link. With false as the last argument the write is refused, and nothing
  // may turn up in the real folder behind it.
  velna::testing::MakeDirs(dir.Path("real"));
  ASSERT_EQ(0, symlink(dir.Path("real").c_str(), dir.Path("linked").c_str()));
  EXPECT_FALSE(parser.writeXMLToFilePathInUTF8(dir.Path("linked/out.xml"), false));
  EXPECT_NE(0, access(dir.Path("real/out.xml").c_str(), F_OK));
  // A link at the path under a linked folder is not even removed.
  ASSERT_EQ(0, symlink(target.c_str(), dir.Path("real/l.xml").c_str()));
  EXPECT_FALSE(parser.writeXMLToFilePathInUTF8(dir.Path("linked/l.xml"), false));
  ASSERT_EQ(0, lstat(dir.Path("real/l.xml").c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));

  // The same path succeeds with true, so the refusal above was due to the linked folder alone.
  EXPECT_TRUE(parser.writeXMLToFilePathInUTF8(dir.Path("linked/out.xml"), true));
  EXPECT_EQ(expected, ReadFile(dir.Path("real/out.xml")));
  EXPECT_FALSE(parser.writeXMLToFilePathInUTF8("", false));
  EXPECT_FALSE(parser.writeXMLToFilePathInUTF8(dir.Path("absent/out.xml"), false));

  // A parser without a document fails before it creates a file.
  XMLParser empty;
  EXPECT_FALSE(empty.writeXMLToFilePathInUTF8(dir.Path("empty.xml"), false));
  EXPECT_NE(0, access(dir.Path("empty.xml").c_str(), F_OK));
}

}  // namespace
}  // namespace VORERaruz
