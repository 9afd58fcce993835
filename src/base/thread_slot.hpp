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
#pragma once
#include <pthread.h>

#include <cerrno>
#include <memory>
#include <new>
#include <system_error>

namespace vm {

template <class T>
class ThreadSlot {
 public:
  // Made once, at load (a namespace-scope object): the key lives as long as
  // the process.
  ThreadSlot() {
    if (const int rc = ::pthread_key_create(&key_, &destroy)) throw std::system_error(rc, std::generic_category());
  }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // This thread's object; null before its first get().
  T* find() const noexcept { return static_cast<T*>(::pthread_getspecific(key_)); }

  // This thread's object, made on first use; std::bad_alloc when it cannot be.
  T& get() {
    if (T* held = find()) return *held;
    auto made = std::make_unique<T>();
    if (const int rc = ::pthread_setspecific(key_, made.get())) {
      if (rc == ENOMEM) throw std::bad_alloc();
      throw std::system_error(rc, std::generic_category());
    }
    return *made.release();
  }

 private:
  static void destroy(void* held) noexcept { delete static_cast<T*>(held); }
  pthread_key_t key_;
};

}  // namespace vm
