#pragma once

#include <string>

class ESDMetaData;

namespace velna::analytics {

// The selection JSON of the suite's install options: {"SelectedProducts":
// [...]} with one {"CodexVersion", "Platform", "SapCode"} object per selected
// product, in list order (null when none), compact, ending in a line feed.
std::string SelectionJson(const ESDMetaData& metaData);

// The install result over the product list: the status JSON (members
// "FailedInstalls", "SelectedProducts", "SuccessInstalls",
// "UnattemptedInstalls"; an empty one is null) and the four counts. A failed
// product counts as failed whether it was selected or not.
struct InstallResult {
  std::string json;
  int selected = 0;
  int succeeded = 0;
  int failed = 0;
  int unattempted = 0;
};
InstallResult InstallResultOf(const ESDMetaData& metaData);

}  // namespace velna::analytics
