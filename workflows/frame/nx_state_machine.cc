#include "workflows/frame/nx_state_machine.h"

#include <exception>

void NXStateMachine::addState(int state, StateHandler handler) {
  if (handler == nullptr) throw std::exception();
  handlers_[state] = handler;
}

void NXStateMachine::addTransition(int from, int to, int event) {
  if (!handlers_.contains(from) || !handlers_.contains(to)) throw std::exception();
  transitions_[from][event] = to;
}

int NXStateMachine::getNextState(int event) const {
  auto state = transitions_.find(currentState_);
  if (state == transitions_.end()) throw std::exception();
  auto next = state->second.find(event);
  if (next == state->second.end()) throw std::exception();
  return next->second;
}

int NXStateMachine::executeCurrentState(WorkFlowBase* owner) {
  if (currentState_ == -1) throw std::exception();
  // Only a wrong setState can name a state without a handler; treat it like
  // running without a state rather than calling through nothing.
  auto handler = handlers_.find(currentState_);
  if (handler == handlers_.end()) throw std::exception();
  return handler->second(owner);
}

void NXStateMachine::processEvent(int event) { currentState_ = getNextState(event); }

void NXStateMachine::reset() {
  currentState_ = -1;
  handlers_.clear();
  transitions_.clear();
}
