#include "base/fork_guard.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vm {
namespace {

// The registered mutexes (a list from `first`) and the child hooks. Its own
// mutex is taken before the others at a fork and held through it; otherwise
// it is held only briefly, never while waiting for another lock.
struct Registry {
  std::mutex mutex;
  detail::ForkGuardNode* first = nullptr;
  std::vector<void (*)()> child_hooks;
};

Registry& registry();

// Changed only in a child, while it has one thread.
std::atomic<unsigned long> g_generation{0};

// Releases the mutexes of the list up to (not including) `stop`.
void release_until(Registry& r, detail::ForkGuardNode* stop) {
  for (detail::ForkGuardNode* n = r.first; n != stop; n = n->next) n->release();
}

void before_fork() {
  Registry& r = registry();
  for (int attempt = 0;; ++attempt) {
    r.mutex.lock();
    detail::ForkGuardNode* busy = r.first;
    while (busy && busy->try_hold()) busy = busy->next;
    if (!busy) return;  // all held: the fork may go on
    release_until(r, busy);
    r.mutex.unlock();
    // The holder finishes its critical section meanwhile; a pause that grows
    // keeps a long one from being polled hard.
    std::this_thread::sleep_for(std::chrono::microseconds(50 << std::min(attempt, 4)));
  }
}

void after_fork_in_parent() {
  Registry& r = registry();
  release_until(r, nullptr);
  r.mutex.unlock();
}

void after_fork_in_child() {
  Registry& r = registry();
  g_generation.fetch_add(1, std::memory_order_relaxed);
  for (void (*hook)() : r.child_hooks) hook();
  for (detail::ForkGuardNode* n = r.first; n; n = n->next) n->renew();
#if defined(__SANITIZE_THREAD__)
  r.mutex.unlock();  // as in ForkGuarded::renew
#endif
  ::new (static_cast<void*>(&r.mutex)) std::mutex;
}

Registry& registry() {
  // Never destroyed: static mutexes leave it during the process's exit.
  static Registry* r = [] {
    auto* made = new Registry;
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return made;
  }();
  return *r;
}

}  // namespace

namespace detail {

void ForkGuardNode::enter() {
  Registry& r = registry();
  std::lock_guard g(r.mutex);
  next = r.first;
  if (next) next->prev = this;
  r.first = this;
}

void ForkGuardNode::leave() {
  Registry& r = registry();
  std::lock_guard g(r.mutex);
  if (prev) prev->next = next;
  else r.first = next;
  if (next) next->prev = prev;
}

}  // namespace detail

unsigned long fork_generation() { return g_generation.load(std::memory_order_relaxed); }

void on_fork_child(void (*hook)()) {
  Registry& r = registry();
  std::lock_guard g(r.mutex);
  r.child_hooks.push_back(hook);
}

}  // namespace vm
