/*
 * Drives the state machine with small handlers that return fixed events. Build() gives each test
 * the same three-state table, and the tests then walk it, provoke its faults, clear it or
 * overwrite entries. State 3 has a handler but no way out, which both ends the walk and serves as
 * a fault case.
 */
#include "workflows/frame/nx_state_machine.h"

#include <gtest/gtest.h>

#include <exception>

namespace {

// The handlers ignore their owner, which is why the tests can pass nullptr.
int ReturnsMinusOne(WorkFlowBase*) { return -1; }
int ReturnsSeven(WorkFlowBase*) { return 7; }
int ReturnsNine(WorkFlowBase*) { return 9; }

// A three-state machine: 1 -(-1)-> 2 -(7)-> 3, 2 -(15)-> 2.
void Build(NXStateMachine& machine) {
  machine.reset();
  // States come before transitions, since addTransition throws for a state without a handler.
  machine.addState(1, ReturnsMinusOne);
  machine.addState(2, ReturnsSeven);
  machine.addState(3, ReturnsNine);
  machine.addTransition(1, 2, -1);
  machine.addTransition(2, 3, 7);
  machine.addTransition(2, 2, 15);
  machine.setState(1);
}

TEST(NXStateMachineTest, WalksTheTableByTheHandlersResults) {
  NXStateMachine machine;
  Build(machine);
  std::vector<int> visited;
  // State 1 returns -1 and leads to 2, state 2 returns 7 and leads to 3, where the loop stops
  // before running the handler.
  while (machine.getState() != 3) {
    visited.push_back(machine.getState());
    machine.processEvent(machine.executeCurrentState(nullptr));
  }
  EXPECT_EQ(visited, (std::vector<int>{1, 2}));
  EXPECT_EQ(machine.executeCurrentState(nullptr), 9);
}

TEST(NXStateMachineTest, FaultsThrowAndChangeNothing) {
  struct Case {
    const char* what;
    void (*act)(NXStateMachine&);
    int stateAfter;
  };
  const Case cases[] = {
      {"null handler", [](NXStateMachine& m) { m.addState(4, nullptr); }, 1},
      {"transition to an unknown state", [](NXStateMachine& m) { m.addTransition(1, 8, 3); },
       1},
      {"transition from an unknown state", [](NXStateMachine& m) { m.addTransition(8, 1, 3); },
       1},
      {"event without a transition", [](NXStateMachine& m) { m.processEvent(42); }, 1},
      {"state without transitions",
       [](NXStateMachine& m) {
         // The state set here stays after the throw, so the row expects 3 and not the 1 from
         // Build().
         m.setState(3);
         m.processEvent(-1);
       },
       3},
      {"state without a handler",
       [](NXStateMachine& m) {
         // setState takes any number; the fault shows only when the state is run.
         m.setState(77);
         (void)m.executeCurrentState(nullptr);
       },
       77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NXStateMachine machine;
    Build(machine);
    EXPECT_THROW(c.act(machine), std::exception);
    EXPECT_EQ(machine.getState(), c.stateAfter);
    // The table is as it was: 1 still leads to 2 on -1, and nothing to 8.
    machine.setState(1);
    EXPECT_EQ(machine.getNextState(-1), 2);
    // Event 3 is the one the rejected transition from 1 to 8 would have used.
    EXPECT_THROW((void)machine.getNextState(3), std::exception);
  }
}

TEST(NXStateMachineTest, ResetEmptiesBothTablesAndTheCurrentState) {
  NXStateMachine machine;
  Build(machine);
  machine.reset();
  EXPECT_EQ(machine.getState(), -1);
  EXPECT_THROW((void)machine.executeCurrentState(nullptr), std::exception);
  // The same call worked in Build(); it throws now because the handlers are gone as well.
  EXPECT_THROW(machine.addTransition(1, 2, -1), std::exception);
}

TEST(NXStateMachineTest, LaterEntriesReplaceEarlierOnes) {
  NXStateMachine machine;
  Build(machine);
  machine.addState(1, ReturnsNine);
  machine.addTransition(1, 3, -1);
  machine.setState(1);
  EXPECT_EQ(machine.executeCurrentState(nullptr), 9);
  // Replacing the handler left the transitions alone; the new target comes from the second
  // addTransition.
  EXPECT_EQ(machine.getNextState(-1), 3);
}

}  // namespace
