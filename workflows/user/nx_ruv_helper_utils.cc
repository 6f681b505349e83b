/*
 * Finds one flag in the XML reply and decides whether it applies to a product. The entry's data
 * text is parsed as a second XML document, whose platform list is matched against the product's
 * code. A reply, entry or list that cannot be read or does not match ends as false, so a feature
 * is off unless the reply turns it on.
 */
#include "workflows/user/nx_ruv_helper_utils.h"

#include <map>

#include "foundation/logging/util_log.h"
#include "foundation/xml/xml_parser.h"

namespace NXRUVHelperUtils {
namespace {

constexpr const char* kComponent = "NXRUVHelperUtils";

// An id becomes part of an XPath literal: one with a quote cannot name an
// entry of ours and could change the query.
bool IsUsableId(const std::string& id) { return id.find('\'') == std::string::npos; }

}  // namespace

// A false result leaves `data` untouched, whether the id has a quote, the reply does not parse, or
// the entry is missing or in another state. A missing state attribute counts as an empty state.
bool getFeatureFlag(const std::string& featureResponse, const std::string& featureId,
                    std::string& data) {
  VORERaruz::XMLParser parser;
  if (!IsUsableId(featureId) || !parser.initWithXMLString(featureResponse)) return false;
  const std::string path = "/feature-response/feature-entry[@id='" + featureId + "']";
  void* node = parser.getNodeForXQuery(path);
  if (node == nullptr) return false;
  const std::map<std::string, std::string> attributes = parser.getAttrsMapOfNode(node);
  auto state = attributes.find("state");
  const std::string value = state == attributes.end() ? std::string() : state->second;
  VORERaruz::UtilLog(20, kComponent, "State of feature flag %s is %s", featureId.c_str(),
                     value.c_str());
  if (value != "ENABLED" && value != "true") return false;
  // Cleared before a query whose result is ignored, so that the caller's earlier text cannot pass
  // for the entry's data.
  data.clear();
  (void)parser.stringValueForXQuery(path + "/data", data);
  VORERaruz::UtilLog(20, kComponent, "Feature flag data for %s is %s", featureId.c_str(),
                     data.c_str());
  return true;
}

bool isFeatureEnabled(const std::string& featureResponse, const std::string& sapCode,
                      const std::string& featureId) {
  std::string data;
  if (!getFeatureFlag(featureResponse, featureId, data)) {
    VORERaruz::UtilLog(20, kComponent, "Feature %s is disabled", featureId.c_str());
    return false;
  }
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(data)) return false;
  std::string platforms;
  (void)parser.stringValueForXQuery("//platforms/mac", platforms);
  if (platforms == "ALL") {
    VORERaruz::UtilLog(20, kComponent, "Feature %s is enabled for ALL", featureId.c_str());
    return true;
  }
  size_t start = 0;
  // With "VRDR,GONE" and the code GONE, the first pass compares characters 0 to 3 and moves
  // `start` to 5; the second takes the rest and matches. An empty list skips the loop.
  while (!platforms.empty()) {
    const size_t comma = platforms.find(',', start);
    const std::string piece =
        platforms.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (piece == sapCode) {
      VORERaruz::UtilLog(20, kComponent, "Feature %s is enabled for SAPCode: %s",
                         featureId.c_str(), sapCode.c_str());
      return true;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  VORERaruz::UtilLog(20, kComponent, "Feature %s is disabled", featureId.c_str());
  return false;
}

}  // namespace NXRUVHelperUtils
