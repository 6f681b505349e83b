// Node lists, node reads and editing of XMLParser.
#include <libxml/tree.h>

#include <cstdint>

#include "foundation/logging/util_log.h"
#include "foundation/strings/utf8.h"
#include "foundation/xml/internal/xml_parser_state.h"
#include "foundation/xml/xml_parser.h"

namespace VORERaruz {

using xml_internal::kComponent;
using xml_internal::NodeList;

namespace {

xmlNode* AsNode(void* handle) { return static_cast<xmlNode*>(handle); }

// The children that callers see: element and document content without
// comments. Other nodes (attributes, text) have none.
std::vector<xmlNode*> VisibleChildren(xmlNode* node) {
  std::vector<xmlNode*> children;
  // An attribute keeps its value as text nodes under children, so without this test that text
  // would be listed as if it were element content.
  if (node->type != XML_ELEMENT_NODE && node->type != XML_DOCUMENT_NODE) return children;
  for (xmlNode* child = node->children; child; child = child->next) {
    if (child->type != XML_COMMENT_NODE) children.push_back(child);
  }
  return children;
}

// Comments count here, unlike in VisibleChildren: <a><!-- x --></a> gives true although its
// visible list is empty. getNodeXMLString handles the two cases apart.
bool HasChildren(xmlNode* node) {
  return (node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE) &&
         node->children != nullptr;
}

// Appends without xmlAddChild, which merges adjacent text nodes and frees
// the one being added; a handle to it must stay valid.
void AppendChild(xmlNode* parent, xmlNode* child) {
  // The child must already be unlinked, because the lines below overwrite its parent and sibling
  // pointers without mending the old neighbours. A node created before a document was loaded has a
  // null doc; xmlSetTreeDoc carries the parent's doc through the whole subtree.
  if (child->doc != parent->doc) xmlSetTreeDoc(child, parent->doc);
  child->parent = parent;
  child->next = nullptr;
  child->prev = parent->last;
  if (parent->last) {
    parent->last->next = child;
  } else {
    parent->children = child;
  }
  parent->last = child;
}

// Walks up from node, starting with node itself. Moving b under x in <b><x/></b> climbs x, then b,
// and finds b: that move would close a loop.
bool IsSelfOrAncestor(xmlNode* candidate, xmlNode* node) {
  for (xmlNode* current = node; current; current = current->parent) {
    if (current == candidate) return true;
  }
  return false;
}

// Attributes hang on an element's properties list and a document has no parent, so neither may be
// linked into a children list.
bool IsMovable(xmlNode* node) {
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      return true;
    default:
      return false;
  }
}

}  // namespace

void* XMLParser::getNodeAtIndexFromNodeList(void* list, int index) {
  if (!state_->initialised()) {
    UtilLog(20, kComponent, "XML Not initialized");
    UtilLog(20, kComponent, "Error in getNodeAtIndexFromNodeList");
    return nullptr;
  }
  if (!list) {
    UtilLog(20, kComponent, "Error in getNodeAtIndexFromNodeList, ADNodeList is NULL");
    return nullptr;
  }
  const auto& nodes = static_cast<NodeList*>(list)->nodes;
  // The sign is tested before the cast, since -1 as a size_t would become a huge number. With two
  // nodes, 0 and 1 are valid and 2 is refused.
  if (index < 0 || static_cast<size_t>(index) >= nodes.size()) {
    UtilLog(20, kComponent, "Error in getNodeAtIndexFromNodeList, invalid index - %d ", index);
    return nullptr;
  }
  return nodes[static_cast<size_t>(index)];
}

// Errors are logged by getNodeAtIndexFromNodeList. Success means that the node exists: if it has
// no string value, the call still returns true and out keeps its former content.
bool XMLParser::getNodeValueAtIndexFromNodeList(void* list, int index, std::string& out) {
  xmlNode* node = AsNode(getNodeAtIndexFromNodeList(list, index));
  if (!node) return false;
  if (std::optional<std::string> value = xml_internal::StringValue(node)) out = *value;
  return true;
}

void* XMLParser::getChildrenNodeList(void* node, int* count) {
  if (!count) return nullptr;
  *count = 0;
  if (!node) return nullptr;
  // The list is kept by state_ and the caller gets a plain pointer to it. A node without visible
  // children gives an empty list, not null.
  NodeList* list = state_->KeepList(VisibleChildren(AsNode(node)));
  *count = static_cast<int>(list->nodes.size());
  return list;
}

bool XMLParser::getNodeXMLString(void* node, std::string& out) {
  if (!state_->initialised()) {
    UtilLog(20, kComponent, "XML Not initialized");
    UtilLog(20, kComponent, "Error in getNodeXMLString");
    return false;
  }
  if (!node) {
    UtilLog(20, kComponent, "Error in getNodeXMLString, node is null");
    return false;
  }
  if (!HasChildren(AsNode(node))) {
    UtilLog(20, kComponent, "Error in getNodeXMLString, current node is null");
    return false;
  }
  std::vector<xmlNode*> children = VisibleChildren(AsNode(node));
  if (children.empty()) return false;  // only comments
  // Just the first visible child is written: <Dup><k>1</k><k>2</k></Dup> gives <k>1</k>.
  // getXMLStringOfNode writes the node itself with its subtree.
  out = xml_internal::SerialiseNode(children.front());
  return true;
}

bool XMLParser::getXMLStringOfNode(void* node, std::string& out) {
  if (!state_->initialised()) {
    UtilLog(20, kComponent, "XML Not initialized");
    UtilLog(20, kComponent, "Error invalid access in getNodeXMLStringOfNode");
    return false;
  }
  if (!node) {
    UtilLog(20, kComponent, "Error in getNodeXMLString, node is null");
    return false;
  }
  out = xml_internal::SerialiseNode(AsNode(node));
  return true;
}

std::map<std::string, std::string> XMLParser::getMapFromNode(void* node) {
  std::map<std::string, std::string> map;
  if (!state_->initialised()) {
    UtilLog(20, kComponent, "XML Not initialized");
    UtilLog(20, kComponent, "Error in getMapFromNode");
    return map;
  }
  if (!node) {
    UtilLog(20, kComponent, "getMapFromNode ... node is null");
    return map;
  }
  for (xmlNode* child : VisibleChildren(AsNode(node))) {
    if (child->type != XML_ELEMENT_NODE || !child->name) continue;
    // A child without a string value still gets an entry, with an empty text.
    std::optional<std::string> value = xml_internal::StringValue(child);
    // emplace keeps the first child of a repeated name.
    map.emplace(reinterpret_cast<const char*>(child->name), value.value_or(""));
  }
  return map;
}

std::map<std::string, std::string> XMLParser::getAttrsMapOfNode(void* node) {
  std::map<std::string, std::string> map;
  if (!state_->initialised()) {
    UtilLog(20, kComponent, "XML Not initialized");
    UtilLog(20, kComponent, "Error in getAttrsMapOfNode");
    return map;
  }
  if (!node) {
    UtilLog(20, kComponent, "Error in getAttrsMapOfNode, node is null");
    return map;
  }
  if (AsNode(node)->type != XML_ELEMENT_NODE) return map;
  // libxml2 gives xmlAttr the same leading fields as xmlNode, which the cast below depends on.
  // Keys are local names, so of two attributes that differ in prefix alone the first is kept.
  for (xmlAttr* attribute = AsNode(node)->properties; attribute; attribute = attribute->next) {
    std::optional<std::string> value =
        xml_internal::StringValue(reinterpret_cast<xmlNode*>(attribute));
    map.emplace(reinterpret_cast<const char*>(attribute->name), value.value_or(""));
  }
  return map;
}

bool XMLParser::getNodeTag(void* node, std::string& out) {
  if (!state_->initialised()) {
    UtilLog(20, kComponent, "XML Not initialized");
    UtilLog(20, kComponent, "Error in getNodeTag");
    return false;
  }
  if (!node) {
    UtilLog(20, kComponent, "Error in getNodeTag, node is null");
    return false;
  }
  xmlNode* current = AsNode(node);
  // The type is tested before ns is read, because a document struct shares just its leading fields
  // with xmlNode. The test also stops libxml2's fixed names for text and comment nodes from
  // passing as tags.
  bool named = current->type == XML_ELEMENT_NODE || current->type == XML_ATTRIBUTE_NODE ||
               current->type == XML_PI_NODE;
  if (!named || !current->name) {
    UtilLog(20, kComponent, "Error in getNodeTag, node has no name");
    return false;
  }
  // Built aside so that out changes on success alone.
  std::string name;
  if (current->ns && current->ns->prefix) {
    name = reinterpret_cast<const char*>(current->ns->prefix);
    name += ':';
  }
  name += reinterpret_cast<const char*>(current->name);
  out = std::move(name);
  return true;
}

std::string XMLParser::xmlSafeText(const std::string& text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t code = 0;
    const size_t length = Utf8SequenceAt(text, i, code);
    // Zero means that no valid sequence starts at i. Stepping one byte then gives one U+FFFD per
    // bad byte: ED A0 80 becomes three of them.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // XML 1.0 admits three controls below 0x20: tab, line feed and carriage return. A well-formed
    // but forbidden character is replaced as a whole, so the three bytes of U+FFFE give one
    // U+FFFD.
    const bool allowed = code == 0x9 || code == 0xA || code == 0xD ||
                         (code >= 0x20 && code != 0xFFFE && code != 0xFFFF);
    if (allowed) {
      out.append(text, i, length);
    } else {
      out += kReplacement;
    }
    i += length;
  }
  return out;
}

bool XMLParser::isValidElementName(const std::string& name) {
  return xml_internal::IsPlainName(name);
}

bool XMLParser::createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                           void*& out) {
  xmlNode* element = nullptr;
  if (xml_internal::IsPlainName(name)) {
    // The document may be null when nothing has been loaded; the node then belongs to none until
    // AppendChild puts it under a parent that has one.
    element = xmlNewDocNode(state_->doc.get(), nullptr,
                            reinterpret_cast<const xmlChar*>(name.c_str()), nullptr);
  }
  if (element && !value.empty()) {
    // A text node keeps the value literal: "&", "<" and ">" are escaped on
    // output, not read as markup.
    const std::string safe = xmlSafeText(value);
    xmlNode* text =
        xmlNewDocTextLen(state_->doc.get(), reinterpret_cast<const xmlChar*>(safe.data()),
                         static_cast<int>(safe.size()));
    if (!text) {
      // The element is not on the detached list yet, so it has to be freed here.
      xmlFreeNode(element);
      element = nullptr;
    } else {
      AppendChild(element, text);
    }
  }
  if (!element) {
    UtilLog(20, kComponent, "Error in createNodeWithNameAndValue, XML Not initialized.");
    return false;
  }
  // Being listed here gives the node an owner even if the caller never attaches it. Attaching does
  // not take the entry off, so a listed node can already have a parent.
  state_->detached.push_back(element);
  out = element;
  return true;
}

bool XMLParser::addChildToNode(const std::string& name, const std::string& value,
                               void* parent) {
  void* ignored = nullptr;
  return addChildToNode(name, value, parent, ignored);
}

bool XMLParser::addChildToNode(const std::string& name, const std::string& value, void* parent,
                               void*& newNode) {
  if (!parent) {
    UtilLog(20, kComponent, "Error in createNodeWithNameAndValue, node is null!");
    return false;
  }
  // Checked before the node is created, so that a refused call leaves no stray element behind.
  if (AsNode(parent)->type != XML_ELEMENT_NODE) {
    UtilLog(20, kComponent, "Error in addChildToNode, parent is not an element!");
    return false;
  }
  void* created = nullptr;
  if (!createNodeWithNameAndValue(name, value, created)) {
    UtilLog(20, kComponent, "createNodeWithNameAndValue fails inside addChildToNode!");
    return false;
  }
  AppendChild(AsNode(parent), AsNode(created));
  newNode = created;
  return true;
}

bool XMLParser::addChildToNode(void* node, void* parent) {
  if (!node || !parent) {
    UtilLog(20, kComponent, "Error in addChildToNode, newNode or node is null!");
    return false;
  }
  xmlNode* child = AsNode(node);
  xmlNode* target = AsNode(parent);
  // Character data may not stand beside the root element, so a document takes no text or CDATA.
  bool targetTakesChildren =
      target->type == XML_ELEMENT_NODE ||
      (target->type == XML_DOCUMENT_NODE && child->type != XML_TEXT_NODE &&
       child->type != XML_CDATA_SECTION_NODE);
  if (!IsMovable(child) || !targetTakesChildren || IsSelfOrAncestor(child, target)) {
    UtilLog(20, kComponent, "Error in addChildToNode, node cannot be moved there!");
    return false;
  }
  // Unlinking does not free: the node stays alive while it has no parent.
  xmlUnlinkNode(child);
  AppendChild(target, child);
  return true;
}

bool XMLParser::deleteNode(void* node) {
  if (!node) {
    UtilLog(20, kComponent, "Error in deleteNode, node is null!");
    return true;
  }
  xmlNode* current = AsNode(node);
  if (current->type == XML_DOCUMENT_NODE) return true;  // the document has no parent
  // Detaching rather than freeing keeps handles to the node usable and lets addChildToNode put it
  // back.
  state_->Detach(current);
  return true;
}

bool XMLParser::addAttributeToNode(void* element, const std::string& name,
                                   const std::string& value) {
  if (!element) {
    UtilLog(20, kComponent, "Error in addAttributeToNode, node is null!");
    return false;
  }
  xmlNode* node = AsNode(element);
  const auto* attributeName = reinterpret_cast<const xmlChar*>(name.c_str());
  if (node->type != XML_ELEMENT_NODE || !xml_internal::IsPlainName(name)) {
    UtilLog(20, kComponent, "Error in addAttributeToNode, invalid node or name %s!",
            name.c_str());
    return false;
  }
  // xmlNewProp does not look for an existing attribute, and an element with the same attribute
  // twice would no longer parse.
  if (xmlHasProp(node, attributeName)) {
    UtilLog(20, kComponent, "Error in addAttributeToNode, attribute %s already exists!",
            name.c_str());
    return false;
  }
  // xmlNewProp stores the value as literal text.
  const std::string safe = xmlSafeText(value);
  // c_str() ends at the first NUL, but xmlSafeText has turned each NUL into U+FFFD, so the value
  // is not cut short.
  return xmlNewProp(node, attributeName, reinterpret_cast<const xmlChar*>(safe.c_str())) !=
         nullptr;
}

}  // namespace VORERaruz
