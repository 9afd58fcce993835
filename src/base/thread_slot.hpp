// Per-thread objects that need a destructor.
//
// Not `thread_local`: a thread-local object with a destructor registers that
// destructor with the C library on the thread's first use, and glibc ends the
// process when the registration cannot allocate ("failed to register TLS
// destructor"), on a worker or on the caller's thread alike. A thread key's
// value needs no registration: making the object is an allocation like any
// other, which fails with std::bad_alloc, and the key's destructor frees it
// when the thread ends. `thread_local` stays for plain values (flags,
// counters, pointers), which need no destructor.
//
// The key is made on the first get(), not while the program or module loads:
// a process that has no thread keys left (each library it loaded took some)
// then loads us all the same, and only a call that needs the slot fails,
// with OSError (EAGAIN), where it can be reported.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include "base/errors.hpp"

namespace vm {

template <class T>
class ThreadSlot {
 public:
  constexpr ThreadSlot() noexcept = default;  // constant-initialized: no load-time step at all
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // This thread's object; null before its first get().
  T* find() const noexcept {
    const long key = key_.load(std::memory_order_acquire);
    return key == kNoKey ? nullptr : static_cast<T*>(::pthread_getspecific(static_cast<pthread_key_t>(key)));
  }

  // This thread's object, made on first use; std::bad_alloc when it cannot
  // be, OSError when no thread key can be made.
  T& get() {
    if (T* held = find()) return *held;
    const pthread_key_t key = made_key();
    auto made = std::make_unique<T>();
    if (const int rc = ::pthread_setspecific(key, made.get())) {
      if (rc == ENOMEM) throw std::bad_alloc();
      throw_os(rc, "");
    }
    return *made.release();
  }

 private:
  static constexpr long kNoKey = -1;

  // The key, made once; two threads that race both make one and the loser
  // gives its own back. No lock, so a fork at any moment leaves none held.
  pthread_key_t made_key() {
    long key = key_.load(std::memory_order_acquire);
    if (key != kNoKey) return static_cast<pthread_key_t>(key);
    pthread_key_t mine;
    if (const int rc = ::pthread_key_create(&mine, &destroy)) throw_os(rc, "");
    if (key_.compare_exchange_strong(key, static_cast<long>(mine), std::memory_order_acq_rel)) return mine;
    ::pthread_key_delete(mine);
    return static_cast<pthread_key_t>(key);
  }

  static void destroy(void* held) noexcept { delete static_cast<T*>(held); }
  std::atomic<long> key_{kNoKey};  // a pthread_key_t once made
};

}  // namespace vm
