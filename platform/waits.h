#pragma once

// Waits on the monotonic clock. Never the time of day: a wait measured in seconds since
// midnight stalls when midnight passes.

#include <functional>

namespace platform {

// Waits until `condition` holds or `timeoutMs` has passed; returns whether it holds.
// With `pumpEvents` the thread's events are served while waiting (so handlers may re-enter
// the caller) and the condition is tested after every event and at least every 10 ms, so
// another thread may make it true too; without, the thread only sleeps in short steps, so the condition must be made
// true by something other than this thread's events.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs, bool pumpEvents);

// Serves the thread's events for `ms` milliseconds.
void pumpEventsFor(int ms);

} // namespace platform
