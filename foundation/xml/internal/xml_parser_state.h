#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VORERaruz::xml_internal {

inline constexpr const char* kComponent = "XMLParser";

// Documents with an element of more attributes than this are refused before
// they are parsed.
inline constexpr size_t kMaxAttributesPerElement = 1024;
// The largest XML file read when the parser has no cap of its own.
inline constexpr size_t kMaxXmlFileSize = 32 * 1024 * 1024;

struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

struct XPathContextDeleter {
  void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
using XPathContextPtr = std::unique_ptr<xmlXPathContext, XPathContextDeleter>;

// What a node-list handle points at.
struct NodeList {
  std::vector<xmlNode*> nodes;
};

// The result of one XPath evaluation.
struct Selection {
  bool ok = false;
  std::vector<xmlNode*> nodes;  // document order
  std::string error;            // set when !ok
};

// Everything an XMLParser owns.
//
// Ownership of nodes: the nodes of the document belong to the document.
// Nodes created or detached through the parser are remembered in `detached`;
// when the parser goes, those that still have no parent are freed (with
// their subtrees), before the document. A node that was attached again
// somewhere belongs to that tree and is freed with it. Nodes are never freed
// while the parser lives, so every handle stays valid.
struct ParserState {
  ParserState() = default;
  ~ParserState();
  ParserState(const ParserState&) = delete;
  ParserState& operator=(const ParserState&) = delete;

  [[nodiscard]] bool initialised() const { return doc != nullptr; }
  [[nodiscard]] Selection Select(const std::string& query);
  NodeList* KeepList(std::vector<xmlNode*> nodes);
  // Unlinks the node and remembers it for freeing at the end.
  void Detach(xmlNode* node);

  size_t maxDocumentSize = 0;
  DocPtr doc;
  XPathContextPtr xpath;
  std::vector<std::unique_ptr<NodeList>> lists;
  std::vector<xmlNode*> detached;
};

// Parses a document without network access, entity substitution or DTD
// loading, then drops entity references and the document type declaration.
// `forceUtf8` ignores a declared encoding (for texts that are already UTF-8).
// Null with `error` set when the text is not well-formed or has an element
// with more than kMaxAttributesPerElement attributes.
DocPtr ParseSafely(const char* data, size_t size, bool forceUtf8, std::string* error);

// Reads a whole regular file; false with `error` set when it cannot be read,
// is not a regular file (a FIFO is refused without blocking) or is larger
// than `maxSize` (0: kMaxXmlFileSize).
bool ReadWholeFile(const std::string& path, size_t maxSize, std::string* content,
                   std::string* error);

// Serialises a document (pretty-printed) or one node (compact) as UTF-8.
std::string SerialiseDocument(xmlDoc* doc);
std::string SerialiseNode(xmlNode* node);

// The XPath string-value of a node; nullopt when it has none.
std::optional<std::string> StringValue(xmlNode* node);

// True for an XML name without a prefix (an NCName).
bool IsPlainName(const std::string& name);

}  // namespace VORERaruz::xml_internal
