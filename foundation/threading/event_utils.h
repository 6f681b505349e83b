#pragma once

namespace VORERaruz {
class ZIZIEventsIntl;
}

// An auto-reset event, opaque to its users; made by EventUtils::CreateEvnt and
// freed by EventUtils::DestroyEvent.
typedef VORERaruz::ZIZIEventsIntl* ZIZI_Event_t;

namespace VORERaruz {

// Auto-reset events: one SetEvnt releases exactly one WaitforEvent. A set with
// nobody waiting is kept for the next wait; two sets before a wait still
// release only one. All functions may be called from any thread; destroy an
// event only when no thread waits on it. Failures are logged through the
// utility-layer hooks (component "ZIZIEvents").
class EventUtils {
 public:
  // A new event, not signalled; null on failure.
  static ZIZI_Event_t CreateEvnt();

  // Signals the event and wakes one waiter. A null event is logged and ignored.
  static void SetEvnt(ZIZI_Event_t event);

  // Waits until the event is signalled, at most `milliseconds` (-1: without
  // limit, 0: just test it) measured on the monotonic clock. The event is
  // unsignalled when this returns. 0 signalled, 1 time-out, 2 error (also for
  // a null event).
  static int WaitforEvent(ZIZI_Event_t event, long long milliseconds);

  // Frees the event. 0, or -1 for a null event.
  static int DestroyEvent(ZIZI_Event_t event);
};

}  // namespace VORERaruz
