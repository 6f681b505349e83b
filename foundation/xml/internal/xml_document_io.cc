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

#include "foundation/base/scoped_fd.h"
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
  velna::ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    if (maxSize != 0 && bytes.size() > maxSize) {
      *error = "file larger than " + std::to_string(maxSize) + " bytes";
      return false;
    }
  }
  *content = std::move(bytes);
  return true;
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
  return xmlValidateNCName(reinterpret_cast<const xmlChar*>(name.c_str()), 0) == 0;
}

}  // namespace VORERaruz::xml_internal
