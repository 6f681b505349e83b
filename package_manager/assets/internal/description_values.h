#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velna::PackageDownloadManager::internal {

// Largest asset or action XML that is parsed (they come from the network).
inline constexpr size_t kMaxDescriptionXmlBytes = 16u << 20;

// The number at the start of `text` the way atoll reads it (leading white
// space, an optional sign, then digits; 0 when no digit follows), except
// that a value outside int64_t gives nullopt instead of undefined behaviour.
std::optional<int64_t> ParseLeadingInteger(const std::string& text);

// The same, limited to int32_t (nullopt outside it).
std::optional<int32_t> ParseLeadingInt32(const std::string& text);

}  // namespace velna::PackageDownloadManager::internal
