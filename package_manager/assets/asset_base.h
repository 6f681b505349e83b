#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "package_manager/actions/action_base.h"
#include "package_manager/actions/action_factory.h"
#include "package_manager/assets/secure_host_rules.h"

namespace velna::PackageDownloadManager {

// The kind of an asset, given by each subclass.
enum AssetType : int32_t {
  kAssetTypeBinary = 2,
  kAssetTypeDiskImage = 3,
  kAssetTypeZip = 4,
};

// One downloadable file of a package (a plain file, a ZIP archive or a disk
// image) as an asset XML describes it:
//
//   <asset><asset_type>ZIP</asset_type><sequence_no>1</sequence_no>
//     <asset_rel_path>pkg/a.zip</asset_rel_path>      (or <asset_path>URL)
//     <validation_data_rel_url>pkg/v.xml</validation_data_rel_url>
//                                                      (or <validation_data>URL)
//     <asset_size>1234</asset_size>
//     <actions><action>...</action></actions></asset>
//
// Made by AssetFactory from one node of the manifest's asset list, given its
// local paths by the package states, and destroyed with the package's data.
// The asset owns its actions. Used by one thread at a time (the package
// manager thread, or a client under the manager lock).
class AssetBase {
 public:
  explicit AssetBase(AssetType type);
  virtual ~AssetBase();
  AssetBase(const AssetBase&) = delete;
  AssetBase& operator=(const AssetBase&) = delete;

  virtual int32_t getSequenceNumber() const { return sequenceNumber_; }
  // The resolved asset URL.
  virtual const std::string& getAssetPath() const { return assetPath_; }
  // The resolved URL of the validation data.
  virtual const std::string& getValidationDataPath() const { return validationDataPath_; }
  // Reads every value of the asset XML and creates the actions; true when
  // every required value was read. A failure is logged ("Asset") and leaves
  // no actions behind.
  virtual bool initialize(const std::string& assetXml);
  virtual const std::string& getAssetLocalPath() const { return assetLocalPath_; }
  // Where the downloaded file lies and the folder to extract into.
  virtual void setAssetRequiredPaths(const std::string& localPath,
                                     const std::string& operationLocation);
  // Runs the actions in ascending sequence number (see the .cc file for the
  // cursor). 0 when every action ran (or there are none); 1 when an action
  // asked to be run again (the next call starts with it); 2 when one failed
  // (the next call starts from the first action). `lastType` = the type of
  // the last action run; `exitCode` = its exit code (not set for result 1).
  virtual int executeActions(ActionType& lastType, long& exitCode);

  // The CDN folder that relative URLs are joined to; set before initialize.
  void setCdnPath(const std::string& cdnPath) { cdnPath_ = cdnPath; }
  int64_t getAssetSize() const { return assetSize_; }
  AssetType getAssetType() const { return assetType_; }
  const std::string& getOperationLocation() const { return operationLocation_; }
  size_t getActionCount() const { return actions_.size(); }

  // The rules for absolute asset URLs (the deployment's host names); set
  // before initialize. Defaults: SecureHostRules().
  void setSecureHostRules(const SecureHostRules& rules) { hostRules_ = rules; }

 private:
  using ActionTable = std::map<uint32_t, std::unique_ptr<ActionBase>>;

  int32_t sequenceNumber_ = 0;
  ActionTable actions_;
  ActionTable::iterator cursor_;
  bool iterationStarted_ = false;
  AssetType assetType_;
  std::string cdnPath_;
  std::string assetPath_;
  std::string validationDataPath_;
  int64_t assetSize_ = 0;
  ActionFactory actionFactory_;
  std::string assetLocalPath_;
  std::string operationLocation_;
  SecureHostRules hostRules_;
};

}  // namespace velna::PackageDownloadManager
