// The GIL, taken on any thread.
//
// nanobind's gil_scoped_acquire is PyGILState_Ensure, which on a thread
// Python has never seen (a worker of ours) allocates the thread's state and
// ends the process with a fatal error when that allocation fails. Here the
// state is made by hand, so running out of memory there is a failure the
// caller sees: `Gil` throws std::bad_alloc (MemoryError in the call that
// owns the thread), `AnyThreadGil` only answers held() false.
#pragma once
#include <Python.h>
#include <nanobind/nanobind.h>

#include <memory>
#include <new>

namespace vmpy {

class AnyThreadGil {
 public:
  AnyThreadGil() noexcept {
    if (PyGILState_GetThisThreadState()) {  // a thread Python knows: nothing to allocate
      state_ = PyGILState_Ensure();
      held_ = true;
      return;
    }
    own_ = PyThreadState_New(PyInterpreterState_Main());  // null when out of memory
    if (!own_) return;
    PyEval_RestoreThread(own_);
    held_ = true;
  }
  ~AnyThreadGil() {
    if (own_) {
      PyThreadState_Clear(own_);
      PyThreadState_DeleteCurrent();  // releases the GIL too
    } else if (held_) {
      PyGILState_Release(state_);
    }
  }
  AnyThreadGil(const AnyThreadGil&) = delete;
  AnyThreadGil& operator=(const AnyThreadGil&) = delete;
  bool held() const noexcept { return held_; }

 private:
  PyGILState_STATE state_{};
  PyThreadState* own_ = nullptr;
  bool held_ = false;
};

class Gil : public AnyThreadGil {
 public:
  Gil() {
    if (!held()) throw std::bad_alloc();
  }
};

// Drops the reference `object` holds, from a destructor on any thread. Where
// the GIL cannot be had (no memory for the thread's state) the reference is
// left behind: the object outlives its holder rather than end the process.
inline void release_with_gil(nanobind::object& object) noexcept {
  AnyThreadGil gil;
  if (gil.held()) object.reset();
  else (void)object.release();
}

// `object`, held by a shared pointer whose last copy may be dropped on any
// thread.
inline std::shared_ptr<nanobind::object> shared_object(nanobind::object object) {
  return std::shared_ptr<nanobind::object>(new nanobind::object(std::move(object)), [](nanobind::object* held) {
    release_with_gil(*held);
    delete held;
  });
}

}  // namespace vmpy
