/*
 * Loads an XML document into a parser once, then queries it by XPath, changes values in it and
 * writes it back out. The public methods work on one shared ParserState: an init call fills its
 * document, and the query methods refuse to run until that has happened. Queries go through
 * ParserState::Select, which copies node pointers out of the XPath result; the callers then take
 * the first node, collect string values or store the list. Nodes removed by an edit are remembered
 * rather than freed, so handles held by callers keep working until the state is destroyed.
 */
#include "foundation/xml/xml_parser.h"

#include <libxml/xpathInternals.h>

#include <algorithm>

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "foundation/xml/internal/xml_parser_state.h"

namespace VORERaruz {

using xml_internal::kComponent;
using xml_internal::NodeList;
using xml_internal::Selection;

namespace xml_internal {
namespace {

// Installing a handler, even an empty one, stops libxml2 from passing XPath errors to its global
// reporting. The message is still stored in the context, where Select picks it up.
void IgnoreXPathError(void*, xmlError*) {}

}  // namespace

ParserState::~ParserState() {
  // Decide which remembered nodes are still detached before freeing any of
  // them: freeing one subtree may free another remembered node inside it.
  std::sort(detached.begin(), detached.end());
  // A node detached twice is listed twice and would be freed twice. Sorting puts equal pointers
  // side by side so that unique can drop the repeats: B, A, B becomes A, B, B and then A, B.
  detached.erase(std::unique(detached.begin(), detached.end()), detached.end());
  std::vector<xmlNode*> roots;
  for (xmlNode* node : detached) {
    // A node with a parent was either attached again or sits inside another remembered subtree;
    // whichever tree holds it frees it.
    if (node->parent == nullptr) roots.push_back(node);
  }
  // Before the document: a detached node may still refer to it.
  for (xmlNode* root : roots) xmlFreeNode(root);
  lists.clear();
  // The XPath context points at the document, so it goes first.
  xpath.reset();
  doc.reset();
}

Selection ParserState::Select(const std::string& query) {
  Selection selection;
  // The context is built on the first query and reused afterwards. That works because the document
  // is never replaced once set, and it requires callers to check initialised() before calling.
  if (!xpath) {
    xpath.reset(xmlXPathNewContext(doc.get()));
    if (!xpath) {
      selection.error = "out of memory";
      return selection;
    }
    xpath->error = IgnoreXPathError;  // reported through lastError instead
  }
  // Clears the message of an earlier query, which would otherwise be reported for this one.
  xmlResetError(&xpath->lastError);
  // The context outlives a single query, so the starting node is set again each time. Starting at
  // the document node makes "a/b" and "/a/b" select the same nodes.
  xpath->node = reinterpret_cast<xmlNode*>(doc.get());
  xmlXPathObject* result =
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(query.c_str()), xpath.get());
  if (!result) {
    selection.error = xpath->lastError.message ? xpath->lastError.message : "invalid query";
    while (!selection.error.empty() && selection.error.back() == '\n') {
      selection.error.pop_back();
    }
    return selection;
  }
  // A valid expression may yield a number, string or boolean: "count(//a)" ends here as an error,
  // not as an empty selection.
  if (result->type != XPATH_NODESET) {
    selection.error = "the query does not select nodes";
    xmlXPathFreeObject(result);
    return selection;
  }
  // The set may be null when nothing matched; the selection is then ok with no nodes, which
  // callers can tell apart from a failed query.
  if (xmlNodeSet* set = result->nodesetval) {
    for (int i = 0; i < set->nodeNr; ++i) {
      xmlNode* node = set->nodeTab[i];
      // Namespace nodes are temporary copies freed with the result.
      if (node && node->type != XML_NAMESPACE_DECL) selection.nodes.push_back(node);
    }
  }
  // Frees the result and its node table but not the document's nodes, so the copied pointers stay
  // usable.
  xmlXPathFreeObject(result);
  selection.ok = true;
  return selection;
}

// Each list is allocated separately, so the returned pointer stays valid when the vector of lists
// grows. Lists are released only with the state, so every call adds one for the parser's lifetime.
NodeList* ParserState::KeepList(std::vector<xmlNode*> nodes) {
  lists.push_back(std::make_unique<NodeList>());
  lists.back()->nodes = std::move(nodes);
  return lists.back().get();
}

// Unlinking clears the parent pointer, which is what the destructor tests. If the node is attached
// again later, its entry stays in the list and is skipped there.
void ParserState::Detach(xmlNode* node) {
  xmlUnlinkNode(node);
  detached.push_back(node);
}

}  // namespace xml_internal

XMLParser::XMLParser() : state_(std::make_unique<xml_internal::ParserState>()) {}

// Defined here because the header only forward-declares ParserState, and unique_ptr needs the
// complete type to delete it.
XMLParser::~XMLParser() = default;

// Read only by the init calls, so a change after loading has no effect on the document.
void XMLParser::setMaxDocumentSize(size_t bytes) { state_->maxDocumentSize = bytes; }

bool XMLParser::initWithXMLPath(const std::string& path) {
  if (state_->initialised()) {
    UtilLog(40, kComponent,
            "Error Description : XML is already initialized, trying to initilize again.");
    return false;
  }
  std::string content;
  std::string error;
  if (!xml_internal::ReadWholeFile(path, state_->maxDocumentSize, &content, &error)) {
    UtilLog(40, kComponent, "ERROR invalid xml file path. Could not read data from path %s",
            path.c_str());
    UtilLog(40, kComponent, "Error Description %s", error.c_str());
    return false;
  }
  // Passing false lets the encoding declared in the file apply; initWithXMLString passes true
  // because its text is already UTF-8.
  xml_internal::DocPtr doc =
      xml_internal::ParseSafely(content.data(), content.size(), false, &error);
  if (!doc) {
    UtilLog(40, kComponent, "Error in initWithXMLPath %s", path.c_str());
    UtilLog(40, kComponent, "Error Description %s", error.c_str());
    return false;
  }
  // The document is stored only after a successful parse, so a failed init leaves the parser empty
  // and another attempt is allowed.
  state_->doc = std::move(doc);
  return true;
}

bool XMLParser::initWithXMLString(const std::string& text) {
  if (state_->initialised()) {
    UtilLog(40, kComponent,
            "Error Description : XML is already initialized, tring to initilize again.");
    return false;
  }
  // Checked before parsing, so an oversized text costs no parser work. A text of exactly the cap
  // is accepted.
  if (state_->maxDocumentSize != 0 && text.size() > state_->maxDocumentSize) {
    UtilLog(
        20, kComponent, "Error in initWithXMLString, error description - %s",
        ("document larger than " + std::to_string(state_->maxDocumentSize) + " bytes").c_str());
    return false;
  }
  std::string error;
  xml_internal::DocPtr doc = xml_internal::ParseSafely(text.data(), text.size(), true, &error);
  if (!doc) {
    UtilLog(20, kComponent, "Error in initWithXMLString, error description - %s",
            error.c_str());
    return false;
  }
  state_->doc = std::move(doc);
  return true;
}

bool XMLParser::getXMLString(std::string& out) {
  if (!state_->initialised()) {
    UtilLog(20, kComponent, "Error in getXMLString");
    return false;
  }
  out = xml_internal::SerialiseDocument(state_->doc.get());
  return true;
}

bool XMLParser::writeXMLToFilePathInUTF8(const std::string& path, bool allowLinks) {
  if (path.empty()) {
    UtilLog(40, kComponent, "Error in writeXMLToFilePathInUTF8, path is empty");
    return false;
  }
  if (!state_->initialised()) {
    UtilLog(20, kComponent, "XML Not initialized");
    UtilLog(20, kComponent, "Error in writeXMLToFilePathInUTF8 - %s", path.c_str());
    return false;
  }
  if (!allowLinks) {
    // The file utilities check the path itself first and would remove a link
    // there and then write through a linked parent folder: refuse linked
    // parents in every case.
    std::string parent = path;
    if (FileUtils::GetParentDirectory(parent) && parent != path &&
        FileUtils::CheckFileType(parent, true) != 0) {
      UtilLog(40, kComponent, "Error in writeXMLToFilePathInUTF8, linked folder above %s",
              path.c_str());
      return false;
    }
  }
  std::string bytes = xml_internal::SerialiseDocument(state_->doc.get());
  if (!FileUtils::CreateFileWithContentAtPath(path, bytes, nullptr, allowLinks)) {
    UtilLog(40, kComponent, "Error in writeXMLToFilePathInUTF8, could not write %s",
            path.c_str());
    return false;
  }
  return true;
}

bool XMLParser::stringValueForXQuery(const std::string& query, std::string& out) {
  if (!state_->initialised()) {
    UtilLog(20, kComponent, "XML Not initialized");
    UtilLog(20, kComponent, "Error in stringValueForXQuery for query - %s", query.c_str());
    return false;
  }
  Selection selection = state_->Select(query);
  // A failed query and an empty selection both count as failure here, whereas
  // stringValueListForXQuery accepts an empty selection.
  if (!selection.ok || selection.nodes.empty()) {
    UtilLog(20, kComponent, "Node count < 0 in stringValueForXQuery for query - %s",
            query.c_str());
    return false;
  }
  std::optional<std::string> value = xml_internal::StringValue(selection.nodes.front());
  if (!value) {
    UtilLog(20, kComponent,
            "Error is accessing property value in stringValueForXQuery for query - %s",
            query.c_str());
    return false;
  }
  out = std::move(*value);
  return true;
}

bool XMLParser::stringValueListForXQuery(const std::string& query,
                                         std::vector<std::string>& out, int* count) {
  if (!state_->initialised()) {
    UtilLog(20, kComponent, "XML Not initialized");
    UtilLog(20, kComponent, "Error in stringValueListForXQuery - %s", query.c_str());
    return false;
  }
  Selection selection = state_->Select(query);
  if (!selection.ok) {
    UtilLog(40, kComponent, "Error in stringValueListForXQuery - %s - err( %s )", query.c_str(),
            selection.error.c_str());
    return false;
  }
  // Counts only what this call appends: if out already holds 2 strings and 3 of 4 selected nodes
  // have a value, count becomes 3 and out holds 5.
  int added = 0;
  for (size_t i = 0; i < selection.nodes.size(); ++i) {
    std::optional<std::string> value = xml_internal::StringValue(selection.nodes[i]);
    if (!value) {
      UtilLog(40, kComponent, "stringValueListForXQuery - %s - NULL at %d", query.c_str(),
              static_cast<int>(i));
      continue;
    }
    out.push_back(std::move(*value));
    ++added;
  }
  if (count) *count = added;
  return true;
}

void* XMLParser::getNodeForXQuery(const std::string& query) {
  if (!state_->initialised()) {
    UtilLog(20, kComponent, "XML Not initialized");
    UtilLog(20, kComponent, "Error in getNodeForXQuery for query - %s", query.c_str());
    return nullptr;
  }
  Selection selection = state_->Select(query);
  if (!selection.ok || selection.nodes.empty()) {
    UtilLog(20, kComponent, "Node count < 0 in getNodeForXQuery for query - %s", query.c_str());
    return nullptr;
  }
  return selection.nodes.front();
}

void* XMLParser::getNodeListForXQuery(const std::string& query, int* count) {
  // Set before any check, so every null return leaves the count at 0.
  if (count) *count = 0;
  if (!state_->initialised()) {
    UtilLog(20, kComponent, "XML Not initialized");
    UtilLog(20, kComponent, "Error in getNodeListForXQuery for query - %s", query.c_str());
    return nullptr;
  }
  Selection selection = state_->Select(query);
  if (!selection.ok) {
    UtilLog(20, kComponent, "Node Not found in getNodeListForXQuery for query - %s - err( %s )",
            query.c_str(), selection.error.c_str());
    return nullptr;
  }
  if (selection.nodes.empty()) return nullptr;
  // Taken before the move below, which empties the vector.
  if (count) *count = static_cast<int>(selection.nodes.size());
  return state_->KeepList(std::move(selection.nodes));
}

bool XMLParser::setValueForXQuery(const std::string& query, const std::string& value) {
  if (!state_->initialised()) {
    UtilLog(40, kComponent, "setValueForXQuery...XMLParser not initialized");
    return false;
  }
  if (query.empty()) {
    UtilLog(40, kComponent, "setValueForXQuery...invalid arguments");
    return false;
  }
  auto* node = static_cast<xmlNode*>(getNodeForXQuery(query));
  if (!node) {
    UtilLog(40, kComponent, "setValueForXQuery...no node for XQuery");
    return false;
  }
  // The checks below run on the cleaned text, since that is what gets stored. The text pointer
  // refers into this string, which must therefore live until the node is set.
  const std::string safe = xmlSafeText(value);
  const auto* text = reinterpret_cast<const xmlChar*>(safe.c_str());
  // A comment cannot hold "--" (nor end with "-"), a processing instruction
  // cannot hold "?>": such a value would end the markup early.
  const bool heldAsMarkup =
      node->type == XML_COMMENT_NODE
          ? safe.find("--") == std::string::npos && (safe.empty() || safe.back() != '-')
          : node->type != XML_PI_NODE || safe.find("?>") == std::string::npos;
  // For example, a comment refuses "a--b" and "a-", and a processing instruction refuses "x?>y",
  // while an element or attribute accepts all three because its text is escaped on output.
  if (!heldAsMarkup) {
    UtilLog(40, kComponent, "setValueForXQuery...value cannot be held by the node");
    return false;
  }
  switch (node->type) {
    case XML_ELEMENT_NODE: {
      // Detach the old content instead of freeing it: callers may hold
      // handles to those nodes.
      while (node->children) state_->Detach(node->children);
      // With an empty value the element is left without children instead of holding an empty text
      // node.
      if (!safe.empty()) {
        xmlNode* child = xmlNewDocTextLen(node->doc, text, static_cast<int>(safe.size()));
        if (!child) return false;
        xmlAddChild(node, child);
      }
      return true;
    }
    case XML_ATTRIBUTE_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE: {
      // xmlNodeSetContent would read "&name;" in the value as a reference on
      // an attribute; set the escaped form so the value stays literal.
      if (node->type == XML_ATTRIBUTE_NODE) {
        // A value of "&lt;" is escaped to "&amp;lt;", which xmlNodeSetContent turns back into the
        // literal "&lt;". The other node types take their content as it is, so escaping there
        // would leave the escapes in the value.
        xmlChar* escaped = xmlEncodeSpecialChars(node->doc, text);
        xmlNodeSetContent(node, escaped);
        xmlFree(escaped);
      } else {
        xmlNodeSetContent(node, text);
      }
      return true;
    }
    // Reached, for example, by the query "/", which selects the document node itself.
    default:
      UtilLog(40, kComponent, "setValueForXQuery...node has no value to set");
      return false;
  }
}

bool XMLParser::getRootNode(void*& node) {
  if (!state_->initialised()) {
    UtilLog(20, kComponent, "Error in getRootNode");
    return false;
  }
  // Finds the first element among the document's children, passing over comments and processing
  // instructions that precede it.
  node = xmlDocGetRootElement(state_->doc.get());
  return true;
}

}  // namespace VORERaruz
