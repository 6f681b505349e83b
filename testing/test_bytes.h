#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velna::testing {

// `size` deterministic pseudo-random bytes: the same for the same seed,
// different from one segment of a file to the next, so that a segment
// written at the wrong place shows.
std::string MakeBody(size_t size, uint32_t seed = 1);

// `text` with "<", ">" and "&" written as entities, to carry an XML
// document as the text of an element.
std::string EscapeXmlText(const std::string& text);

// How many times `part` (not empty) occurs in `text`, overlapping ones
// counted.
int Occurrences(const std::string& text, const std::string& part);

}  // namespace velna::testing
