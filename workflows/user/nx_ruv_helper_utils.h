#pragma once

#include <string>

// Answers from the feature-flag service's reply whether a feature is on.
// The reply is a document
//   <feature-response>
//     <feature-entry id="name" state="ENABLED"><data>XML text</data></feature-entry>
//   </feature-response>
// whose data text is itself XML; its //platforms/mac element holds "ALL" or
// a comma-separated list of SAP codes. Free functions without state; any
// thread. Log component "NXRUVHelperUtils", level 20.
namespace NXRUVHelperUtils {

// True when the entry `featureId` exists and its state is exactly "ENABLED"
// or "true"; `data` then holds the entry's data text.
bool getFeatureFlag(const std::string& featureResponse, const std::string& featureId,
                    std::string& data);

// True when the feature is on and its data admits `sapCode` on this
// platform: "ALL", or one piece of the comma-separated list equal to the
// code byte for byte (nothing is trimmed).
bool isFeatureEnabled(const std::string& featureResponse, const std::string& sapCode,
                      const std::string& featureId);

}  // namespace NXRUVHelperUtils
