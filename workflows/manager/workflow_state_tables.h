#pragma once

#include <vector>

#include "workflows/manager/workflow_state_handlers.h"

// The state table of each mode of the user's workflow: the states with the
// role of their handler and the analytics events of entering and leaving
// them, and the transitions from state to state on the handler's result.
// Pure data; WorkflowManager loads it into its state machine.
namespace workflow_tables {

// Analytics index that names no event.
constexpr int kNoEvent = 19;

struct StateRow {
  int state;
  HandlerId handler;
  int enterIndex = kNoEvent;
  int leaveIndex = kNoEvent;
};

struct Transition {
  int from;
  int to;
  int event;
};

struct StateTable {
  std::vector<StateRow> states;
  std::vector<Transition> transitions;
};

// The configuration flags that shape the tails of the tables.
struct TableFlags {
  bool skipLaunch = false;
  bool skipZepLaunch = false;
  bool skipUpdateInfo = false;
};

// The table of `mode` (0, 1, 2, 4, 5, 6); empty for the helper mode and any
// other value.
StateTable TableForMode(int mode, const TableFlags& flags);

}  // namespace workflow_tables
