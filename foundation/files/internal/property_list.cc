/*
 * Finds the string stored under one key in an XML property list. The data is parsed into a libxml2
 * tree, the top dictionary is located with or without a surrounding "plist" element, and its
 * children are walked as key and value pairs. The tree lives only for the call, so the result is
 * copied into `value`, which is written only when kFound is returned.
 */
#include "foundation/files/internal/property_list.h"

#include <libxml/tree.h>

#include <cstring>
#include <memory>

#include "foundation/xml/internal/xml_parser_state.h"

namespace VORERaruz::file_utils_internal {
namespace {

constexpr size_t kMaxPlistSize = 16u * 1024 * 1024;

bool IsElement(const xmlNode* node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Starts at `node` itself, so callers pass `node->next` to advance. This skips the blank text and
// comments between elements.
const xmlNode* NextElement(const xmlNode* node) {
  while (node && node->type != XML_ELEMENT_NODE) node = node->next;
  return node;
}

std::string TextOf(const xmlNode* node) {
  std::unique_ptr<xmlChar, void (*)(void*)> text(xmlNodeGetContent(node), xmlFree);
  return text ? reinterpret_cast<const char*>(text.get()) : "";
}

}  // namespace

PlistLookup LookUpPlistString(const char* data, size_t size, const std::string& key,
                              std::string& value) {
  while (size > 0 && data[size - 1] == '\0') --size;
  if (!data || size == 0 || size > kMaxPlistSize) return PlistLookup::kNotADictionary;
  // Parsed as every other document: entity references are dropped, not
  // expanded when a text is read.
  std::string error;
  const xml_internal::DocPtr doc = xml_internal::ParseSafely(data, size, false, &error);
  if (!doc) return PlistLookup::kNotADictionary;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  const xmlNode* dict = root;
  if (IsElement(root, "plist")) dict = NextElement(root->children);
  if (!IsElement(dict, "dict")) return PlistLookup::kNotADictionary;
  for (const xmlNode* node = NextElement(dict->children); node;
       node = NextElement(node->next)) {
    if (!IsElement(node, "key")) continue;
    const xmlNode* entry = NextElement(node->next);
    if (TextOf(node) == key) {
      // The first matching key decides: a value of another type, or none at all, ends the search.
      if (!IsElement(entry, "string")) return PlistLookup::kNoString;
      value = TextOf(entry);
      return PlistLookup::kFound;
    }
    // Steps over the value, so that the loop's own advance lands on the next key.
    node = entry;
    if (!node) break;
  }
  return PlistLookup::kNoString;
}

}  // namespace VORERaruz::file_utils_internal
