#pragma once

#include <map>

class WorkFlowBase;

// A table-driven state machine: each state has a handler, and the integer a
// handler returns is the event that picks the next state from the table of
// transitions keyed by (state, event). -1 is an ordinary event.
//
// Every fault (a null handler, a transition to or from an unknown state, an
// event without a transition, running without a current state) is thrown as
// a plain std::exception and leaves the machine as it was.
//
// No lock: the owner fills and walks the machine on its own thread; other
// threads may only read getState().
class NXStateMachine {
 public:
  // A handler receives the owning workflow and returns the event.
  using StateHandler = int (*)(WorkFlowBase* owner);

  NXStateMachine() = default;
  virtual ~NXStateMachine() = default;
  NXStateMachine(const NXStateMachine&) = delete;
  NXStateMachine& operator=(const NXStateMachine&) = delete;

  // Sets (or replaces) the handler of `state`. Throws for a null handler.
  void addState(int state, StateHandler handler);
  // transition[from][event] = to (replacing an earlier entry). Throws when
  // `from` or `to` has no handler.
  void addTransition(int from, int to, int event);
  // The next state for `event` from the current state. Throws when there is
  // none; events never fall back to a default.
  int getNextState(int event) const;
  int getState() const { return currentState_; }
  void setState(int state) { currentState_ = state; }
  // Runs the current state's handler with `owner` and returns its event.
  // Throws when there is no current state or it has no handler.
  int executeCurrentState(WorkFlowBase* owner);
  // Moves to getNextState(event); on a throw the state is unchanged.
  void processEvent(int event);
  // No current state, both tables empty.
  void reset();

 private:
  int currentState_ = -1;
  std::map<int, StateHandler> handlers_;
  std::map<int, std::map<int, int>> transitions_;
};
