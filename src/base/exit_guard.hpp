// Work of ours that the process's exit must not tear down under it.
//
// A host may end its process while threads of ours are still inside a call
// (Python's daemon threads). exit() then runs the C library's exit hooks,
// OpenSSL's clean-up among them, which frees the state a TLS handshake on
// another thread is using. OpenSSL registers that hook when it is first set
// up, perhaps by another library of the process, and it cannot be taken
// back. Ours is registered after it (install_exit_hook(), once libcurl has
// set OpenSSL up), so it runs first: it marks the process as exiting and
// waits, bounded, until no thread is inside LibraryWork. A thread that meets
// the exiting process at a stop point, or entering or leaving LibraryWork,
// stops there for good, holding nothing the exit needs; the process then
// ends with its program's status. Static objects a thread of ours may use
// are never destroyed, so a thread still running past the hook finds them.
#pragma once

namespace vm {

// Marks a thread inside a library whose exit-time clean-up would break it
// (OpenSSL through libcurl).
class LibraryWork {
 public:
  LibraryWork() noexcept;
  ~LibraryWork();
  LibraryWork(const LibraryWork&) = delete;
  LibraryWork& operator=(const LibraryWork&) = delete;
};

// Registers the exit hook; call once the libraries it guards are set up
// (their own hooks registered). Later calls do nothing.
void install_exit_hook() noexcept;

// Parks the thread for good when the process is exiting (not the thread
// that runs exit() itself).
void park_if_exiting() noexcept;

}  // namespace vm
