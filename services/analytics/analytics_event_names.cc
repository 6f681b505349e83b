// The event names of each mode (AnalyticsManager::initEventNames).
#include "services/analytics/analytics_manager.h"

namespace {

// Indices named in every mode.
void AddCommonNames(std::map<int, std::string>& names) {
  // These four indices are left free by the mode-specific tables, so adding them last overwrites
  // nothing.
  names[1] = "DOVOZ_SIGN_IN_START";
  names[2] = "DOVOZ_SIGN_IN_COMPLETE";
  names[17] = "DATA_COLLECTION_CONSENT_ACCEPTED";
  names[18] = "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED";
}

// The install modes (0, 4, 5): the desktop application and product steps.
void AddInstallNames(std::map<int, std::string>& names) {
  // An index stands for the same stage in the install, uninstall and update tables: 0 is the
  // start, 10 the end, 11 an error and 12 a cancel. Callers can therefore pass one index whatever
  // the mode.
  names[0] = "DOVOZ_INSTALL_START";
  names[3] = "DOVOZ_INSTALL_ZEP_INSTALL_START";
  names[4] = "DOVOZ_INSTALL_ZEP_INSTALL_ERROR";
  names[5] = "DOVOZ_INSTALL_ZEP_INSTALL_END";
  names[6] = "DOVOZ_INSTALL_PRODUCT_DOWNLOAD_START";
  names[7] = "DOVOZ_INSTALL_PRODUCT_DOWNLOAD_END";
  names[8] = "DOVOZ_INSTALL_PRODUCT_INSTALL_START";
  names[9] = "DOVOZ_INSTALL_PRODUCT_INSTALL_END";
  names[10] = "DOVOZ_INSTALL_END";
  names[11] = "DOVOZ_INSTALL_ERROR";
  names[12] = "DOVOZ_INSTALL_CANCEL_CLICKED";
  names[16] = "DOVOZ_INSTALL_OPTIONS_CONTINUE_CLICKED";
}

// Uninstalling names only these four stages. Index 6, for instance, stays unnamed, so eventName(6)
// is empty and createEvent returns false without creating an event.
void AddUninstallNames(std::map<int, std::string>& names) {
  names[0] = "DOVOZ_UNINSTALL_START";
  names[10] = "DOVOZ_UNINSTALL_END";
  names[11] = "DOVOZ_UNINSTALL_ERROR";
  names[12] = "DOVOZ_UNINSTALL_CANCEL_CLICKED";
}

void AddUpdateNames(std::map<int, std::string>& names) {
  names[0] = "DOVOZ_UPDATE_START";
  names[3] = "DOVOZ_UPDATE_ZEP_UPDATE_START";
  names[4] = "DOVOZ_UPDATE_ZEP_UPDATE_ERROR";
  names[5] = "DOVOZ_UPDATE_ZEP_UPDATE_END";
  names[6] = "DOVOZ_UPDATE_PRODUCT_DOWNLOAD_START";
  names[7] = "DOVOZ_UPDATE_PRODUCT_DOWNLOAD_END";
  names[8] = "DOVOZ_UPDATE_PRODUCT_UPDATE_START";
  names[9] = "DOVOZ_UPDATE_PRODUCT_UPDATE_END";
  names[10] = "DOVOZ_UPDATE_END";
  names[11] = "DOVOZ_UPDATE_ERROR";
  names[12] = "DOVOZ_UPDATE_CANCEL_CLICKED";
  names[13] = "DOVOZ_CHECK_FOR_UPDATE_START";
  names[14] = "DOVOZ_UPDATE_AVAILABLE";
  names[15] = "DOVOZ_NO_UPDATE_AVAILABLE";
}

}  // namespace

void AnalyticsManager::initEventNames() {
  std::map<int, std::string> names;
  switch (mode_) {
    case 0:
    case 5:
      AddInstallNames(names);
      break;
    case 4:
      AddInstallNames(names);
      // Must follow AddInstallNames, whose entries these replace. In mode 4 index 0 gives
      // DOVOZ_SUITE_INSTALL_START, while index 6 keeps DOVOZ_INSTALL_PRODUCT_DOWNLOAD_START.
      names[0] = "DOVOZ_SUITE_INSTALL_START";
      names[10] = "DOVOZ_SUITE_INSTALL_END";
      names[16] = "DOVOZ_SUITE_INSTALL_OPTIONS_CONTINUE_CLICKED";
      break;
    case 1:
      AddUninstallNames(names);
      break;
    case 2:
      AddUpdateNames(names);
      break;
    default:  // the helper process, the package download, and any other
      break;
  }
  AddCommonNames(names);
  // The table is built without the lock and moved in whole, so a concurrent eventName never sees
  // it half filled.
  std::lock_guard<std::mutex> lock(mutex_);
  eventNames_ = std::move(names);
}

// Takes mutex_ itself, so a caller must not already hold it. An unnamed index gives an empty
// string, which createEvent treats as an event not reported in this mode.
std::string AnalyticsManager::eventName(int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = eventNames_.find(index);
  return found == eventNames_.end() ? std::string() : found->second;
}
