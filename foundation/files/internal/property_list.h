#pragma once

#include <cstddef>
#include <string>

namespace VORERaruz::file_utils_internal {

enum class PlistLookup {
  kNotADictionary,  // unreadable, or its top object is not a dictionary
  kNoString,        // a dictionary without a <string> under the key
  kFound,
};

// Looks `key` up in the top dictionary of an XML property list held in
// `data` (at most 16 MiB; trailing NUL padding ignored). Parsed as the XML
// parser parses documents: without network access, entity substitution or
// DTD loading, and with entity references dropped, so that no text read
// from it expands beyond the data.
PlistLookup LookUpPlistString(const char* data, size_t size, const std::string& key,
                              std::string& value);

}  // namespace VORERaruz::file_utils_internal
