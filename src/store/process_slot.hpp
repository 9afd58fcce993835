// One process-wide instance of T, created on first use: the shape of every
// get_<service>() accessor (embedding client, memory vector store, retriever,
// session desk).
//
// get_or_create() is safe from any thread: concurrent first callers build one
// instance (the slot is tested again once the mutex is held). A `make` that
// throws leaves the slot empty and the error reaches the caller. Each slot has
// its own mutex, so an accessor that builds on another one (the retriever
// asks for the vector store, which asks for the embedding client) takes the
// mutexes in that order and never the reverse. reset() empties the slot;
// holders keep their instance, which is released outside the mutex.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "base/diag.hpp"
#include "base/fork_guard.hpp"

namespace vm::store {

template <class T>
class ProcessSlot {
 public:
  using Ptr = std::shared_ptr<T>;

  // The instance, building it with make() (returning Ptr) on first use.
  template <class Make>
  Ptr get_or_create(Make&& make) {
    if (auto p = slot_.load(std::memory_order_acquire)) return p;
    DiagHold hold;  // lines printed while building wait for the unlock
    std::lock_guard g(mutex_);
    auto p = slot_.load(std::memory_order_acquire);
    if (!p) {
      p = std::forward<Make>(make)();
      slot_.store(p, std::memory_order_release);
    }
    return p;
  }

  // The instance in the slot, or nullptr (never builds one).
  Ptr peek() const { return slot_.load(std::memory_order_acquire); }

  // Puts `p` in the slot (nullptr empties it); the old instance is released
  // after the mutex.
  void replace(Ptr p) {
    Ptr old;
    {
      std::lock_guard g(mutex_);
      old = slot_.exchange(std::move(p), std::memory_order_acq_rel);
    }
  }

  void reset() { replace(nullptr); }

 private:
  ForkGuardedMutex mutex_;
  std::atomic<Ptr> slot_;
};

}  // namespace vm::store
