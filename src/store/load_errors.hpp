// What a failed load says about the file it read. One rule for every store
// that loads a file: only a file whose bytes the reader refused is damaged
// and may be set aside or started afresh. A load cut short by the machine
// (no memory, no thread, an I/O error, any other resource) says nothing of
// the file: the caller raises or retries, and the file stays as it is.
#pragma once
#include <exception>

namespace vm::store {

enum class LoadFailure {
  Damaged,      // the bytes were refused (bad JSON, bad UTF-8, a value of the wrong shape, nesting too deep)
  NotAFile,     // no regular file in its place (a link, a FIFO): never read, never written through
  Unavailable,  // no memory, no thread, an I/O error, anything unknown: not the file's fault
};

LoadFailure classify_load_error(const std::exception_ptr& error) noexcept;

// Whether the load that ended in `error` found the file's bytes damaged.
inline bool load_error_is_damage(const std::exception_ptr& error) noexcept {
  return classify_load_error(error) == LoadFailure::Damaged;
}

}  // namespace vm::store
