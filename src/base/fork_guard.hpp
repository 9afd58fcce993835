// Mutexes that are never held across a fork().
//
// A forked child has only the thread that called fork(). A mutex another
// thread of the parent held at that moment stays locked in the child for
// ever, and the state it guards may be half changed. So every mutex that
// guards a store object's in-memory state is a ForkGuarded one: it enters a
// process-wide registry, and a pthread_atfork handler takes every registered
// mutex before the fork and releases them after it, in the parent and in the
// child. The fork therefore happens between critical sections, never inside
// one, and a child may go on using any store object it shares with its parent.
//
// Taking them all: each is tried in turn; when one is busy, all are released
// again and the attempt repeats after a short pause, so the fork never waits
// while holding one (a thread that holds one and waits for another always
// gets on). A mutex held for long (say across a network call bounded by its
// time-out) only delays the fork. A thread that waits for the Python
// interpreter lock while holding one would stop the fork for good, as the
// forking thread holds that lock: code under these mutexes never calls into
// Python (see base/diag.hpp for how log lines wait until the locks are gone).
//
// Locking costs what the wrapped mutex's does and a count of the mutexes the
// thread holds (a stop point asks the host nothing while it holds one); only
// construction and destruction touch the registry.
#pragma once
#include <mutex>
#include <new>
#include <shared_mutex>

#include "base/stop_point.hpp"

namespace vm {

namespace detail {

// An entry of the registry; ForkGuarded enters and leaves it.
class ForkGuardNode {
 public:
  ForkGuardNode(const ForkGuardNode&) = delete;
  ForkGuardNode& operator=(const ForkGuardNode&) = delete;

  virtual bool try_hold() = 0;  // before a fork
  virtual void release() = 0;   // after it, in the parent
  virtual void renew() = 0;     // after it, in the child: a fresh, unlocked mutex

  ForkGuardNode* prev = nullptr;
  ForkGuardNode* next = nullptr;

 protected:
  ForkGuardNode() = default;
  ~ForkGuardNode() = default;
  void enter();  // called once the derived object is whole
  void leave();  // called before it is taken apart
};

}  // namespace detail

// M with the interface of M (lock, try_lock, unlock, and the shared forms
// when M has them), so std::lock_guard, std::unique_lock and std::shared_lock
// work as with M itself. Not copyable or movable, like M.
template <class M>
class ForkGuarded final : private detail::ForkGuardNode {
 public:
  ForkGuarded() { enter(); }
  ~ForkGuarded() { leave(); }

  void lock() {
    m_.lock();
    ++detail::t_locks_held;
  }
  bool try_lock() { return m_.try_lock() && ++detail::t_locks_held; }
  void unlock() {
    --detail::t_locks_held;
    m_.unlock();
  }

  void lock_shared()
    requires requires(M& m) { m.lock_shared(); }
  {
    m_.lock_shared();
    ++detail::t_locks_held;
  }
  bool try_lock_shared()
    requires requires(M& m) { m.try_lock_shared(); }
  { return m_.try_lock_shared() && ++detail::t_locks_held; }
  void unlock_shared()
    requires requires(M& m) { m.unlock_shared(); }
  {
    --detail::t_locks_held;
    m_.unlock_shared();
  }

 private:
  bool try_hold() override { return m_.try_lock(); }
  void release() override { m_.unlock(); }
  // The child's thread is not the parent's (a recursive mutex or a
  // read-write lock would refuse its unlock), and no other thread exists:
  // a new mutex in place is the held one, unlocked.
  void renew() override {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer takes no new object in place for an unlock: it would
    // hold the mutex taken before the fork as locked in the child for ever.
    // Its unlock is recorded before the real one is tried.
    m_.unlock();
#endif
    ::new (static_cast<void*>(&m_)) M;
  }

  M m_;
};

using ForkGuardedMutex = ForkGuarded<std::mutex>;
using ForkGuardedRecursiveMutex = ForkGuarded<std::recursive_mutex>;
using ForkGuardedSharedMutex = ForkGuarded<std::shared_mutex>;

// How many forks this process came through: 0 in one never forked, one
// more in each child than in its parent. State that other threads change
// under a lock the fork does not take (a cache guarded by a folder lock)
// records the count it was made at and is trusted only while the count is
// the same: a child never uses what it may have inherited half changed.
unsigned long fork_generation();

// Runs `hook` in every forked child while all the registered mutexes are
// still held, before they are renewed: for state that must start afresh in a
// child (the folder locks of path_lock.cpp). Hooks run in the order added.
void on_fork_child(void (*hook)());

}  // namespace vm
