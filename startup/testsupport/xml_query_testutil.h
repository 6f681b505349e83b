#pragma once

#include <string>

namespace velna::startup_testing {

// The text at `path` (an XPath) of the XML document `xml`, or "<absent>" when
// the path names nothing; a document that does not parse fails the test.
std::string XmlValueAt(const std::string& xml, const std::string& path);

}  // namespace velna::startup_testing
