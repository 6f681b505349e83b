#pragma once

#include <string>

namespace velna::testing {

// `text` compressed in the gzip format (for "Content-Encoding: gzip" bodies).
std::string GzipText(const std::string& text);

// A body that starts like gzip but cannot be inflated: the gzip of `text`
// with its deflate data overwritten by garbage.
std::string DamagedGzipText(const std::string& text);

}  // namespace velna::testing
