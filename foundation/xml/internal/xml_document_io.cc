#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/files/regular_file.h"
#include "foundation/strings/utf8.h"
#include "foundation/xml/internal/xml_parser_state.h"

namespace VORERaruz::xml_internal {
namespace {

// No network, no DTD loading, no entity substitution (XML_PARSE_NOENT and
// XML_PARSE_DTDLOAD are deliberately absent), no dictionary so that nodes can
// move between documents, whitespace between elements dropped, and no
// reports on standard error (the error is read from the context instead).
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NODICT | XML_PARSE_NOBLANKS |
                              XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

struct ParserContextDeleter {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

struct BufferDeleter {
  void operator()(xmlBuffer* buffer) const { xmlBufferFree(buffer); }
};

std::string ErrorText(const xmlError* error) {
  if (!error || !error->message) return "unknown XML error";
  std::string text = error->message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (error->line > 0) text += " (line " + std::to_string(error->line) + ")";
  return text;
}

// Entity references would expand (recursively, without bound) whenever a
// string value is computed, and could point at files. Collect them all, in
// element content and in attribute values, and free them.
void DropEntityReferences(xmlDoc* doc) {
  std::vector<xmlNode*> references;
  std::vector<xmlNode*> pending;
  for (xmlNode* child = doc->children; child; child = child->next) pending.push_back(child);
  while (!pending.empty()) {
    xmlNode* node = pending.back();
    pending.pop_back();
    if (node->type == XML_ENTITY_REF_NODE) {
      references.push_back(node);
      continue;  // its children belong to the entity declaration
    }
    if (node->type == XML_DTD_NODE) continue;
    if (node->type == XML_ELEMENT_NODE) {
      for (xmlAttr* attribute = node->properties; attribute; attribute = attribute->next) {
        for (xmlNode* child = attribute->children; child; child = child->next) {
          pending.push_back(child);
        }
      }
    }
    for (xmlNode* child = node->children; child; child = child->next) pending.push_back(child);
  }
  for (xmlNode* reference : references) {
    xmlUnlinkNode(reference);
    xmlFreeNode(reference);
  }
}

void DropDocumentType(xmlDoc* doc) {
  if (xmlDtd* internal = xmlGetIntSubset(doc)) {
    xmlUnlinkNode(reinterpret_cast<xmlNode*>(internal));
    xmlFreeDtd(internal);
  }
  doc->intSubset = nullptr;
  if (doc->extSubset) {
    xmlFreeDtd(doc->extSubset);
    doc->extSubset = nullptr;
  }
}

// Skips from `at` (just past an opening "<!" or "<?") to just past the end of
// that markup: a comment, a CDATA section, a processing instruction or a
// declaration (whose internal subset may hold markup of its own, nested to
// any depth). The declarations still open are kept on the heap, one bracket
// depth each, so the depth of the text never deepens the call stack.
size_t SkipMarkup(const char* data, size_t size, size_t at) {
  auto startsWith = [&](size_t pos, const char* text) {
    size_t length = std::strlen(text);
    return pos + length <= size && std::memcmp(data + pos, text, length) == 0;
  };
  auto skipPast = [&](size_t pos, const char* end) {
    size_t length = std::strlen(end);
    for (; pos + length <= size; ++pos) {
      if (std::memcmp(data + pos, end, length) == 0) return pos + length;
    }
    return size;
  };
  // Past the end of a comment, CDATA section or processing instruction that
  // opens at `pos` (just past its "<!" or "<?"); 0 when it is a declaration.
  auto skipFlat = [&](size_t pos) -> size_t {
    if (data[pos - 1] == '?') return skipPast(pos, "?>");
    if (startsWith(pos, "--")) return skipPast(pos + 2, "-->");
    if (startsWith(pos, "[CDATA[")) return skipPast(pos + 7, "]]>");
    return 0;
  };
  if (size_t end = skipFlat(at)) return end;
  std::vector<int> depths{0};  // the bracket depth of each open declaration
  char quote = 0;
  for (size_t pos = at; pos < size; ++pos) {
    char c = data[pos];
    int& depth = depths.back();
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '<' && depth > 0 && pos + 1 < size &&
               (data[pos + 1] == '!' || data[pos + 1] == '?')) {
      if (size_t end = skipFlat(pos + 2)) {
        pos = end - 1;
      } else {
        depths.push_back(0);
        ++pos;  // past the "!"
      }
    } else if (c == '>' && depth <= 0) {
      depths.pop_back();
      if (depths.empty()) return pos + 1;
    }
  }
  return size;
}

// The parser checks every attribute of an element against all earlier ones,
// so an element with a great many attributes costs quadratic time. One pass
// over the text finds such an element before the parser sees it: an
// attribute is an "=" outside quotes inside a start tag.
bool HasElementWithTooManyAttributes(const char* data, size_t size) {
  size_t pos = 0;
  while (pos < size) {
    const void* found = std::memchr(data + pos, '<', size - pos);
    if (!found) return false;
    pos = static_cast<size_t>(static_cast<const char*>(found) - data) + 1;
    if (pos >= size) return false;
    if (data[pos] == '!' || data[pos] == '?') {
      pos = SkipMarkup(data, size, pos + 1);
      continue;
    }
    if (data[pos] == '/') continue;
    size_t attributes = 0;
    char quote = 0;
    for (; pos < size; ++pos) {
      char c = data[pos];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '=') {
        if (++attributes > kMaxAttributesPerElement) return true;
      } else if (c == '>' || c == '<') {
        break;
      }
    }
  }
  return false;
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

DocPtr ParseSafely(const char* data, size_t size, bool forceUtf8, std::string* error) {
  InitLibrary();
  if (size > static_cast<size_t>(INT_MAX)) {
    *error = "document too large";
    return nullptr;
  }
  if (HasElementWithTooManyAttributes(data, size)) {
    *error =
        "an element has more than " + std::to_string(kMaxAttributesPerElement) + " attributes";
    return nullptr;
  }
  std::unique_ptr<xmlParserCtxt, ParserContextDeleter> context(xmlNewParserCtxt());
  if (!context) {
    *error = "out of memory";
    return nullptr;
  }
  DocPtr doc(xmlCtxtReadMemory(context.get(), data, static_cast<int>(size), nullptr,
                               forceUtf8 ? "UTF-8" : nullptr, kParseOptions));
  const xmlError* last = xmlCtxtGetLastError(context.get());
  bool failed = !doc || !context->wellFormed || !context->nsWellFormed ||
                (last && last->code != XML_ERR_OK && last->level >= XML_ERR_ERROR);
  if (failed) {
    *error = ErrorText(last);
    return nullptr;
  }
  DropEntityReferences(doc.get());
  DropDocumentType(doc.get());
  return doc;
}

bool ReadWholeFile(const std::string& path, size_t maxSize, std::string* content,
                   std::string* error) {
  return velna::ReadRegularFile(path, maxSize != 0 ? maxSize : kMaxXmlFileSize, *content, 0,
                                error);
}

std::string SerialiseDocument(xmlDoc* doc) {
  std::unique_ptr<xmlBuffer, BufferDeleter> buffer(xmlBufferCreate());
  if (!buffer) return {};
  // An explicit encoding makes the writer emit UTF-8 (not character
  // references) and declare it, whatever the document declared.
  xmlSaveCtxt* save = xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_FORMAT);
  if (!save) return {};
  xmlSaveDoc(save, doc);
  xmlSaveClose(save);
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     static_cast<size_t>(xmlBufferLength(buffer.get())));
}

std::string SerialiseNode(xmlNode* node) {
  if (node->type == XML_DOCUMENT_NODE) {
    std::string text = SerialiseDocument(reinterpret_cast<xmlDoc*>(node));
    return text;
  }
  std::unique_ptr<xmlBuffer, BufferDeleter> buffer(xmlBufferCreate());
  if (!buffer) return {};
  xmlSaveCtxt* save = xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_NO_DECL);
  if (!save) return {};
  xmlSaveTree(save, node);
  xmlSaveClose(save);
  std::string text(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                   static_cast<size_t>(xmlBufferLength(buffer.get())));
  // An attribute is written with the blank that separates it from its
  // element; its own text starts at the name.
  if (node->type == XML_ATTRIBUTE_NODE && !text.empty() && text.front() == ' ') {
    text.erase(0, 1);
  }
  return text;
}

std::optional<std::string> StringValue(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  if (!content) return std::nullopt;
  std::string value(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return value;
}

bool IsPlainName(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  // libxml2 reads the name as UTF-8 and may stop at a byte that begins no
  // sequence, so that it judges only the part before it: a name must be
  // well-formed from end to end before it is asked.
  if (!IsWellFormedUtf8(name)) return false;
  return xmlValidateNCName(reinterpret_cast<const xmlChar*>(name.c_str()), 0) == 0;
}

}  // namespace VORERaruz::xml_internal
