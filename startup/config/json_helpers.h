#pragma once

#include <json/value.h>

#include <map>
#include <string>

// Helpers over JsonCpp's Json::Value shared by the configuration readers and
// the messageData conversion. Member names in this system's JSON are matched
// without regard to case, always through FindMember. Nothing here logs,
// throws or keeps state; any thread may call them on values it owns.

// Option bits of valueToString and getObjectAsMap.
inline constexpr unsigned kJsonRecurse = 1;     // recurse into arrays and objects
inline constexpr unsigned kJsonPathPrefix = 2;  // getObjectAsMap: key = path + "." + name

// The separator between the parts of an array's or object's text.
inline constexpr const char* kJsonPartSeparator = "{|}";

// The member `name` of `object`: an exact match first, else the first member
// (in the library's member order) whose name equals it without regard to
// ASCII case. Null when `object` is not an object or has no such member.
const Json::Value* FindMember(const Json::Value& object, const std::string& name);
Json::Value* FindMember(Json::Value& object, const std::string& name);

// The deepest nesting of arrays and objects that ParseJson accepts.
inline constexpr int kJsonMaxDepth = 1000;

// Parses JSON text (comments allowed). False, `out` unchanged, when the text
// is not JSON or nests arrays and objects deeper than kJsonMaxDepth.
[[nodiscard]] bool ParseJson(const std::string& text, Json::Value& out);

// The value as compact JSON (no whitespace) followed by one line feed.
// Characters outside ASCII are written as \u escapes.
std::string WriteCompactJson(const Json::Value& value);

// The value at a dotted path of member names ("a.b"); "" and "." mean `root`
// itself and empty parts are skipped. A missing member, or a name to look up
// in a value that is not an object, gives a shared null value.
const Json::Value& getValueAtPath(const Json::Value& root, const std::string& path);

// The text of the value at the path: "" for null (also a missing path),
// decimal text for integers, three decimals for reals ("1.500"), the string
// itself, "true"/"false". Those give true. Arrays and objects give false;
// with kJsonRecurse their parts are appended to `out`, joined by "{|}"
// (object members as "name=text", or "name" for an empty text).
bool valueToString(const Json::Value& root, std::string& out, const std::string& path,
                   unsigned options);

// Adds to `out` the text of every scalar member of the object at the path,
// keyed by member name (or path + "." + name with kJsonPathPrefix); existing
// entries are overwritten. True when at least one entry was added.
bool getObjectAsMap(const Json::Value& root, std::map<std::string, std::string>* out,
                    const std::string& path, unsigned options);
