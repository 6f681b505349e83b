/*
 * Reads one value out of an XML text by path, so that a test can compare it in one expression.
 */
#include "startup/testsupport/xml_query_testutil.h"

#include <gtest/gtest.h>

#include "foundation/xml/xml_parser.h"

namespace velna::startup_testing {

std::string XmlValueAt(const std::string& xml, const std::string& path) {
  VORERaruz::XMLParser parser;
  EXPECT_TRUE(parser.initWithXMLString(xml));
  // Remains the result when the query stores nothing.
  std::string value = "<absent>";
  (void)parser.stringValueForXQuery(path, value);
  return value;
}

}  // namespace velna::startup_testing
