#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace velna::PackageDownloadManager {

class AssetBase;

// What an action does. Extraction of a compressed asset is the only kind.
enum ActionType : int32_t {
  kActionTypeNone = 0,
  kActionTypeExtract = 1,
};

// Results of ActionBase::execute, as AssetBase::executeActions reads them.
enum ActionResult : int {
  kActionSucceeded = 0,
  kActionRunAgain = 1,  // the asset keeps its cursor on the action
  kActionFailed = 2,
};

// One step to run on a downloaded asset, described by an action XML:
//
//   <action><name>extract</name><sequence_no>1</sequence_no>
//     <action_data><data><key>k</key><value>v</value></data></action_data>
//   </action>
//
// Actions are made by ActionFactory while the asset parses its XML, owned by
// the asset and run by AssetBase::executeActions on the package manager
// thread. Not thread-safe.
class ActionBase {
 public:
  explicit ActionBase(ActionType type) : actionType_(type) {}
  virtual ~ActionBase() = default;
  ActionBase(const ActionBase&) = delete;
  ActionBase& operator=(const ActionBase&) = delete;

  // Reads the sequence number (required, not 0) and the action data; true
  // when the sequence number was read. Failures are logged ("Action").
  virtual bool initialize(const std::string& actionXml);
  // Runs the action on `asset` (may be null); an ActionResult.
  virtual int execute(AssetBase* asset) = 0;
  // 0: no action of this system sets an exit code.
  virtual long getExitCode() const { return exitCode_; }
  virtual int32_t getSequenceNumber() const { return sequenceNumber_; }

  ActionType getActionType() const { return actionType_; }
  // Every (key, value) of the action data, equal keys in document order.
  const std::multimap<std::string, std::string>& getActionData() const { return actionData_; }

 private:
  int32_t sequenceNumber_ = 0;
  std::multimap<std::string, std::string> actionData_;
  long exitCode_ = 0;
  ActionType actionType_;
};

}  // namespace velna::PackageDownloadManager
