// The messageData builders and their JSON conversions.

#include <charconv>

#include "foundation/xml/xml_parser.h"
#include "startup/config/json_helpers.h"
#include "startup/utils/nxbs_utils.h"

using VORERaruz::XMLParser;

namespace {

constexpr const char* kTemplate = "<messageData></messageData>";
// Has errorData in place already, so the error fields have a parent to go under.
constexpr const char* kErrorTemplate = "<messageData><errorData></errorData></messageData>";

// "%f" of the number, written without the C library so that a locale with a
// decimal comma cannot change the text the page reads.
std::string FixedSixDecimals(float value) {
  // Ample for any finite float: the largest has 39 digits before the point, which with sign, point
  // and six decimals makes 47 characters.
  char buffer[128];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                    std::chars_format::fixed, 6);
  if (result.ec != std::errc()) return "0.000000";
  // to_chars writes no terminator, so result.ptr marks the end of the text.
  return std::string(buffer, result.ptr);
}

void Serialise(XMLParser& parser, std::string& out) {
  // A failure yields an empty string, so callers never pass on leftovers of an earlier document.
  if (!parser.getXMLString(out)) out.clear();
}

}  // namespace

namespace NXBSUtils {

void createMessageData(std::string& out, const std::string& name, const std::string& value) {
  out.clear();
  XMLParser parser;
  if (!parser.initWithXMLString(kTemplate)) return;
  // The value is given as plain text and escaped in the output: "a<b&c" is written as
  // "a&lt;b&amp;c".
  parser.addChildToNode(name, value, parser.getNodeForXQuery("/messageData"));
  Serialise(parser, out);
}

void createMessageDataFromMap(std::string& out,
                              const std::map<std::string, std::string>& fields) {
  out.clear();
  XMLParser parser;
  if (!parser.initWithXMLString(kTemplate)) return;
  void* root = parser.getNodeForXQuery("/messageData");
  for (const auto& [name, value] : fields) parser.addChildToNode(name, value, root);
  Serialise(parser, out);
}

void createErrorMessageData(std::string& out, int errorCode, bool isResumable,
                            const std::string& moreInfoLink, const std::string& errorDetail) {
  out.clear();
  XMLParser parser;
  if (!parser.initWithXMLString(kErrorTemplate)) return;
  void* error = parser.getNodeForXQuery("/messageData/errorData");
  // The order of these calls is the order of the elements in the output.
  parser.addChildToNode("errorCode", std::to_string(errorCode), error);
  parser.addChildToNode("isResumable", isResumable ? "true" : "false", error);
  // An empty optional text leaves its element out altogether instead of adding an empty one.
  if (!moreInfoLink.empty()) parser.addChildToNode("moreInfoLink", moreInfoLink, error);
  if (!errorDetail.empty()) parser.addChildToNode("errorDetail", errorDetail, error);
  Serialise(parser, out);
}

void createProgressMessageData(std::string& out, const std::string& embeddedXml,
                               float percentage) {
  out.clear();
  XMLParser parser;
  if (!parser.initWithXMLString(kTemplate)) return;
  parser.addChildToNode("progressPercentage", FixedSixDecimals(percentage),
                        parser.getNodeForXQuery("/messageData"));
  // The percentage part is complete before embedding is tried, so each failure below falls back to
  // it.
  std::string document;
  Serialise(parser, document);

  if (!embeddedXml.empty()) {
    // The XML layer cannot move nodes between documents: the embedded root
    // element goes in as text before the closing tag, and the combined text
    // must parse again before it is used.
    XMLParser embedded;
    void* root = nullptr;
    std::string element;
    // If Serialise left the document empty, this is npos and the embedding is skipped.
    const size_t close = document.rfind("</messageData>");
    // Taking the root element's text, not `embeddedXml` itself, leaves out an XML declaration,
    // which may not stand in the middle of a document.
    if (embedded.initWithXMLString(embeddedXml) && embedded.getRootNode(root) &&
        root != nullptr && embedded.getXMLStringOfNode(root, element) &&
        close != std::string::npos) {
      std::string combined = document;
      combined.insert(close, element);
      XMLParser check;
      std::string serialised;
      if (check.initWithXMLString(combined) && check.getXMLString(serialised)) {
        document = serialised;
      }
    }
  }
  out = document;
}

void convertJSONToMessageData(std::string& text) {
  Json::Value root;
  if (!ParseJson(text, root)) return;
  std::map<std::string, std::string> fields;
  (void)getObjectAsMap(root, &fields, "", 0);
  // `fields` holds its own copies, so the builder may empty `text` before it reads them.
  createMessageDataFromMap(text, fields);
}

void convertMessageDataToJSON(std::string& text) {
  XMLParser parser;
  if (!parser.initWithXMLString(text)) return;
  void* root = nullptr;
  if (!parser.getRootNode(root) || root == nullptr) return;

  Json::Value object(Json::objectValue);
  int count = 0;
  void* children = parser.getChildrenNodeList(root, &count);
  for (int i = 0; i < count; ++i) {
    void* child = parser.getNodeAtIndexFromNodeList(children, i);
    std::string name;
    // Only elements have a tag; stray text between them is not a field.
    if (child == nullptr || !parser.getNodeTag(child, name)) continue;
    std::string value;
    // An element without content, such as <b/>, becomes an empty string member.
    if (!parser.getNodeXMLString(child, value)) value.clear();
    // jsoncpp keeps members sorted by name, so "percent" followed by "list" in the XML comes out
    // with "list" first.
    object[name] = value;
  }
  text = WriteCompactJson(object);
}

}  // namespace NXBSUtils
