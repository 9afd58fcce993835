// Where a long call can stop: the one checkpoint of waits and loops that may
// last seconds (a wait on the embedding service, batch embedding, chunking
// and ingesting a file, a search embedding many memories).
//
// A stop point, in order:
// - parks the thread when the process is exiting (base/exit_guard.hpp);
// - throws Stopped once the call it works for has been asked to stop;
// - at most every 100 ms per thread, asks the host whether the call is to
//   stop (a pending Ctrl-C), and throws Stopped when it is.
// Threads started for a call (try_start_thread) share its stop state, so a
// call's workers stop with it. The host's check is left out while the
// thread holds a lock of ours (a store's mutex, a folder's lock), since it
// may wait for the interpreter lock: the stop comes at the next point that
// holds none.
//
// Stopped is not a std::exception: no error guard of the core takes it for a
// failure of its own (an embedding that failed, a file that did not index);
// it leaves the call as any other raise does, with the same guarantees, and
// the binding turns it into the host's own exception (KeyboardInterrupt).
// Stop points are placed only where the call may raise.
#pragma once
#include <atomic>

namespace vm {

struct Stopped {};

void stop_point();

// The host's check: true when the calling thread's call is to stop. It runs
// on any thread that makes a stop point; it answers for its own thread.
using StopCheck = bool (*)();
void set_stop_check(StopCheck check) noexcept;

// The call has been stopped and its stop delivered: the thread's next call
// starts afresh.
void clear_stop() noexcept;

namespace detail {
extern thread_local int t_stops_deferred;
}  // namespace detail

// A step after the call's change is stored, which tells its failures and
// never raises (a memory's vector step): no stop point acts inside it, so a
// Ctrl-C stays pending with the host, which raises it once the call returns.
class StopsDeferred {
 public:
  StopsDeferred() noexcept { ++detail::t_stops_deferred; }
  ~StopsDeferred() { --detail::t_stops_deferred; }
  StopsDeferred(const StopsDeferred&) = delete;
  StopsDeferred& operator=(const StopsDeferred&) = delete;
};

namespace detail {
// The stop state of the call this thread works for, handed to the threads it
// starts; adopt_stop_state installs it on such a thread.
bool* stop_state() noexcept;
void adopt_stop_state(bool* state) noexcept;
// Mutexes of ours this thread holds (ForkGuarded counts them).
extern thread_local int t_locks_held;
}  // namespace detail

}  // namespace vm
