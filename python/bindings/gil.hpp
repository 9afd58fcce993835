// The GIL, taken on any thread.
//
// nanobind's gil_scoped_acquire is PyGILState_Ensure, which on a thread
// Python has never seen (a worker of ours) allocates the thread's state and
// ends the process with a fatal error when that allocation fails. Here the
// state is made by hand, so running out of memory there is a failure the
// caller sees: `Gil` throws std::bad_alloc (MemoryError in the call that
// owns the thread), `AnyThreadGil` only answers held() false; so do both once
// the interpreter is finalizing.
//
// Once the interpreter is finalizing, Python (up to 3.13) ends any other
// thread that waits for the GIL with pthread_exit, whose forced unwind
// would cross our frames: a destructor (implicitly noexcept), a worker's
// catch-all or nanobind's, and so abort the process. Every wait for the GIL
// here, and every stretch of Python code run where such an unwind would
// meet one of those frames (the exception translator), goes through
// or_park(), which parks such a thread for good instead, holding nothing,
// as Python 3.14 itself does: the process then ends with the status its
// program gives.
#pragma once
#include <Python.h>
#include <nanobind/nanobind.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <new>
#include <type_traits>

namespace vmpy {

[[noreturn]] inline void park_thread() noexcept {
  for (;;) ::pause();
}

// The thread state that holds the GIL on this thread, if any; never fails.
inline PyThreadState* current_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

// Parks the thread when the stretch it guards is left by a forced unwind.
// It is a cleanup, not a handler: catching the unwind (catch
// (abi::__forced_unwind&) or catch (...)) ends the process in
// __cxa_begin_catch whenever the thread is already handling another
// exception (a diagnostic written from a catch block, the translator run
// inside nanobind's), since a foreign exception cannot be stacked on it. A
// cleanup runs either way. An exception of C++'s own leaving the stretch
// raises std::uncaught_exceptions() and passes; so does a normal return.
class ParkIfEnded {
 public:
  ParkIfEnded() noexcept : uncaught_(std::uncaught_exceptions()) {}
  ~ParkIfEnded() {
    if (!left_ && std::uncaught_exceptions() == uncaught_) park_thread();
  }
  ParkIfEnded(const ParkIfEnded&) = delete;
  ParkIfEnded& operator=(const ParkIfEnded&) = delete;
  void left() noexcept { left_ = true; }

 private:
  int uncaught_;
  bool left_ = false;
};

// Runs f(), which may wait for the GIL (PyEval_RestoreThread,
// PyGILState_Ensure, Python code). The forced unwind of a thread Python ends
// there stops in this frame, neither finished nor dropped: the thread stays
// parked. Any other exception passes.
template <class F>
auto or_park(F&& f) -> decltype(f()) {
  ParkIfEnded guard;
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    guard.left();
  } else {
    decltype(f()) result = f();
    guard.left();
    return result;
  }
}

// The GIL released for native work and taken back when this goes.
class GilReleased {
 public:
  GilReleased() noexcept : state_(PyEval_SaveThread()) {}
  ~GilReleased() {
    or_park([this] { PyEval_RestoreThread(state_); });
  }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

class AnyThreadGil {
 public:
  AnyThreadGil() noexcept {
    // Once Python is finalizing or has finalized, code of ours that runs
    // late (a static object's destructor at exit, a worker of a call whose
    // interpreter is going) has no GIL to take and no interpreter to make a
    // state in: nothing is held, and a reference is left to the process's end.
    if (!Py_IsInitialized()) return;
    if (PyGILState_GetThisThreadState()) {  // a thread Python knows: nothing to allocate
      state_ = or_park([] { return PyGILState_Ensure(); });
      mine_ = current_thread_state();
      held_ = true;
      return;
    }
    own_ = PyThreadState_New(PyInterpreterState_Main());  // null when out of memory
    if (!own_) return;
    or_park([this] { PyEval_RestoreThread(own_); });
    mine_ = own_;
    held_ = true;
  }
  ~AnyThreadGil() {
    // Python code run in this scope may give the GIL up for a moment; once
    // the interpreter is finalizing it does not get it back but ends the
    // thread, and the forced unwind reaches here without the GIL: there is
    // nothing to release, and the thread stops here for good. The state
    // that holds the GIL tells, not PyGILState_Check, which answers yes
    // once finalization has deleted its thread key.
    if (held_ && current_thread_state() != mine_) park_thread();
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
  PyThreadState* mine_ = nullptr;  // the state holding the GIL in this scope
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
