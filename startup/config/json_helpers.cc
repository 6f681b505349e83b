/*
 * Reads, looks up and prints JsonCpp values for configuration code. Path lookup walks one member
 * at a time through the case-blind FindMember, and both text conversions start from such a lookup,
 * so a missing path reaches them as null and not as an error. getObjectAsMap hands each member to
 * valueToString and uses its result to tell scalars from containers.
 */
#include "startup/config/json_helpers.h"

#include <json/reader.h>
#include <json/writer.h>

#include <iomanip>
#include <locale>
#include <memory>
#include <sstream>

#include "foundation/strings/string_utils.h"

namespace {

bool EqualsIgnoringCase(const char* a, const char* aEnd, const std::string& b) {
  // The key is a pointer range and its end is taken from aEnd, not from a terminator. Equal
  // lengths are settled first, so the loop can index both sides by b.size().
  if (static_cast<size_t>(aEnd - a) != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Numbers go through a text stream and come back as its first token. The
// stream uses the classic locale, so a global locale set by the program never
// brings in a decimal comma or digit grouping.
template <typename Number>
std::string NumberText(Number number, bool real) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  if (real) stream << std::fixed << std::setprecision(3);
  stream << number;
  std::istringstream tokens(stream.str());
  std::string token;
  tokens >> token;
  return token;
}

}  // namespace

const Json::Value* FindMember(const Json::Value& object, const std::string& name) {
  if (!object.isObject()) return nullptr;
  if (const Json::Value* exact = object.find(name.data(), name.data() + name.size())) {
    return exact;
  }
  // The fallback is a linear scan over the members, reached when the exact lookup fails.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const char* end = nullptr;
    const char* key = it.memberName(&end);
    if (key && EqualsIgnoringCase(key, end, name)) return &*it;
  }
  return nullptr;
}

Json::Value* FindMember(Json::Value& object, const std::string& name) {
  // Casting const away is sound here because the caller passed a non-const object, and the result
  // points into it.
  return const_cast<Json::Value*>(FindMember(static_cast<const Json::Value&>(object), name));
}

bool ParseJson(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = false;
  builder["stackLimit"] = kJsonMaxDepth;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Parsing fills a local value that is moved to the caller after success, which keeps `out`
  // unchanged on both failure paths.
  Json::Value parsed;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
  } catch (const Json::Exception&) {
    // The reader throws instead of failing when the nesting passes its
    // stack limit; that text is not JSON we read.
    return false;
  }
  out = std::move(parsed);
  return true;
}

std::string WriteCompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  return Json::writeString(builder, value) + "\n";
}

const Json::Value& getValueAtPath(const Json::Value& root, const std::string& path) {
  // The function returns a reference, so "not found" needs an object that outlives the call. Other
  // results point into `root` and last no longer than it does.
  static const Json::Value kNull;
  if (path.empty() || path == ".") return root;
  std::vector<std::string> parts;
  StringUtils::SplitStrings(parts, path, ".");
  const Json::Value* current = &root;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    // A name to look up in something that is not an object: the path does
    // not exist.
    if (!current->isObject()) return kNull;
    const Json::Value* member = FindMember(*current, part);
    if (!member) return kNull;
    current = member;
  }
  return *current;
}

bool valueToString(const Json::Value& root, std::string& out, const std::string& path,
                   unsigned options) {
  const Json::Value& value = getValueAtPath(root, path);
  switch (value.type()) {
    case Json::nullValue:
      out.clear();
      return true;
    case Json::intValue:
      out = NumberText(value.asLargestInt(), false);
      return true;
    case Json::uintValue:
      out = NumberText(value.asLargestUInt(), false);
      return true;
    case Json::realValue:
      out = NumberText(value.asDouble(), true);
      return true;
    case Json::stringValue:
      out = value.asString();
      return true;
    case Json::booleanValue:
      out = value.asBool() ? "true" : "false";
      return true;
    case Json::arrayValue:
      if (options & kJsonRecurse) {
        for (const Json::Value& element : value) {
          // Each element gets a fresh text and its return value is ignored, because a nested
          // container reports false yet still fills the text. The result is flat: [1,[2,3]] gives
          // "1{|}2{|}3". Empty texts are dropped here without a separator.
          std::string text;
          valueToString(element, text, "", kJsonRecurse);
          if (text.empty()) continue;
          if (!out.empty()) out += kJsonPartSeparator;
          out += text;
        }
      }
      return false;
    case Json::objectValue:
      if (options & kJsonRecurse) {
        for (auto it = value.begin(); it != value.end(); ++it) {
          std::string text;
          valueToString(*it, text, "", kJsonRecurse);
          // Unlike the scalar cases, which replace `out`, containers append, so text the caller
          // left in `out` stays in front and is followed by a separator.
          if (!out.empty()) out += kJsonPartSeparator;
          out += it.name();
          if (!text.empty()) out += "=" + text;
        }
      }
      return false;
  }
  return false;
}

bool getObjectAsMap(const Json::Value& root, std::map<std::string, std::string>* out,
                    const std::string& path, unsigned options) {
  if (!out) return false;
  const Json::Value& value = getValueAtPath(root, path);
  if (!value.isObject()) return false;
  const std::string prefix = (path.empty() || path == ".") ? "" : path;
  bool added = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::string text;
    // False marks an array or object. Such a member is left out even with kJsonRecurse, and its
    // collected text is dropped.
    if (!valueToString(*it, text, "", options & kJsonRecurse)) continue;
    std::string key = it.name();
    // The prefix is the path as the caller spelled it, not as the document does: path "a" on
    // {"A":{"b":2}} gives the key "a.b".
    if (options & kJsonPathPrefix) key = prefix + "." + key;
    (*out)[key] = text;
    added = true;
  }
  return added;
}
