#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace VORERaruz {

namespace xml_internal {
struct ParserState;
}

// The program's only XML interface: parse one document, query it with
// XPath 1.0 (the document node is the context), edit it and serialise it.
//
// One parser holds at most one document for its whole life; a second
// initialisation is refused. Node and node-list handles are opaque pointers
// owned by the parser: they stay valid until the parser is destroyed, even
// after the node has been detached or moved. Callers never free them and
// never use them after the parser is gone, and never hand one parser's nodes
// to another parser's editing operations.
//
// Every document is parsed safely: no network access, no DTD loading, no
// entity substitution; entity references and the document type declaration
// are dropped after parsing, so nothing a document declares is ever read or
// expanded.
//
// Texts in and out are UTF-8. No operation throws; failures return false or
// null and are logged through the utility-layer log hooks with the component
// "XMLParser". Not thread-safe: a parser and its handles belong to one
// thread at a time.
class XMLParser {
 public:
  XMLParser();
  ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  // Caps the size of the document that the init calls accept (bytes of the
  // file or of the text); 0, the default, means no cap of ours on a text and
  // 32 MiB on a file. Callers that parse documents from the network set it
  // before initialising. Whatever the cap, an element with more than 1,024
  // attributes is refused, and only a regular file is read.
  void setMaxDocumentSize(size_t bytes);

  // Reads and parses the file. False when already initialised, when the file
  // cannot be read or exceeds the size cap, or when it does not parse.
  bool initWithXMLPath(const std::string& path);
  // Parses the UTF-8 text (a declared encoding is ignored). False as above.
  bool initWithXMLString(const std::string& text);

  // The whole document, pretty-printed UTF-8. False when not initialised.
  bool getXMLString(std::string& out);

  // Writes the pretty-printed document as UTF-8 to `path`, atomically
  // (temporary file in the same folder, then rename). Unless `allowLinks`,
  // a symbolic link among the parent folders fails the call and a link at
  // the path itself is replaced by the file.
  bool writeXMLToFilePathInUTF8(const std::string& path, bool allowLinks);

  // Queries (all fail when not initialised). The string value is the XPath
  // string-value: an attribute's value or the text of an element's
  // descendants.

  // The string value of the first selected node; `out` is written only on
  // success.
  bool stringValueForXQuery(const std::string& query, std::string& out);
  // Appends the string value of every selected node to `out` (not cleared);
  // `count` (may be null) = number appended. True also when nothing is
  // selected; false for a query error or when not initialised.
  bool stringValueListForXQuery(const std::string& query, std::vector<std::string>& out,
                                int* count);
  // The first selected node, or null.
  void* getNodeForXQuery(const std::string& query);
  // The selected nodes as a list kept by the parser, or null (also when
  // nothing is selected). `count` (may be null) is set to 0 first.
  void* getNodeListForXQuery(const std::string& query, int* count);
  // Sets the string value of the first selected node; on an element all its
  // content is replaced by one text node. The value is stored as
  // xmlSafeText makes it; a comment is refused a value holding "--" or
  // ending with "-", a processing instruction one holding "?>".
  bool setValueForXQuery(const std::string& query, const std::string& value);
  // The root element (null for a document without one); true when
  // initialised.
  bool getRootNode(void*& node);

  // Node lists and nodes (all but getChildrenNodeList need initialisation).

  // The node at 0..count-1, or null for a null list or a bad index.
  void* getNodeAtIndexFromNodeList(void* list, int index);
  // The string value of the node at the index; true for any valid index
  // (`out` unchanged when the node has no string value).
  bool getNodeValueAtIndexFromNodeList(void* list, int index, std::string& out);
  // The node's children without comments, as a new list kept by the parser.
  // Null when `count` is null; with a null node, null and count 0.
  void* getChildrenNodeList(void* node, int* count);
  // The compact XML text of the node's first child that is not a comment.
  bool getNodeXMLString(void* node, std::string& out);
  // The node's own compact XML text.
  bool getXMLStringOfNode(void* node, std::string& out);
  // Child element name to its string value; the first of repeated names
  // wins; children that are not elements are ignored. Empty on failure.
  std::map<std::string, std::string> getMapFromNode(void* node);
  // Attribute name to value; empty on failure.
  std::map<std::string, std::string> getAttrsMapOfNode(void* node);
  // The name of an element, attribute or processing instruction; false for
  // nodes without a name (text, comment, document).
  bool getNodeTag(void* node, std::string& out);

  // Editing (needs no initialisation). Element and attribute names must be
  // XML names without a prefix; other names are refused. Values are stored
  // as xmlSafeText makes them. So the document always serialises to
  // well-formed XML that parses back.

  // True for a name that the editing operations accept.
  static bool isValidElementName(const std::string& name);
  // The text as XML can hold it: every byte that does not begin a
  // well-formed UTF-8 sequence (shortest form, no surrogates, nothing past
  // U+10FFFF), and every character XML 1.0 does not allow (NUL and the other
  // control characters but tab, line feed and carriage return, U+FFFE and
  // U+FFFF), becomes U+FFFD. Other text is returned unchanged.
  static std::string xmlSafeText(const std::string& text);

  // A new detached element holding `value` as text; kept by the parser.
  bool createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                  void*& out);
  // Creates such an element and appends it as the parent's last child.
  bool addChildToNode(const std::string& name, const std::string& value, void* parent);
  bool addChildToNode(const std::string& name, const std::string& value, void* parent,
                      void*& newNode);
  // Moves `node` (an element, text, comment or processing instruction) to
  // the end of `parent`'s children. Refused when `parent` is the node itself
  // or one of its descendants.
  bool addChildToNode(void* node, void* parent);
  // Detaches the node from its parent; the handle stays valid. Always true.
  bool deleteNode(void* node);
  // Adds an attribute to an element; refused (false) when the element
  // already has an attribute of that name.
  bool addAttributeToNode(void* element, const std::string& name, const std::string& value);

 private:
  std::unique_ptr<xml_internal::ParserState> state_;
};

}  // namespace VORERaruz
