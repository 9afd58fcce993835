#include "store/load_errors.hpp"

#include "base/errors.hpp"

namespace vm::store {

LoadFailure classify_load_error(const std::exception_ptr& error) noexcept {
  if (!error) return LoadFailure::Unavailable;
  try {
    std::rethrow_exception(error);
  } catch (const OSErrorEx&) {
    return LoadFailure::Unavailable;  // the file could not be read: not what it holds
  } catch (const Error& e) {
    // The readers' own refusals, and the refusal of what is no regular
    // file (data_files). A RuntimeError is a failure of the machinery (a
    // library out of resources), not of the bytes.
    if (e.kind() == ErrorKind::OS) return LoadFailure::NotAFile;
    return e.kind() == ErrorKind::Runtime ? LoadFailure::Unavailable : LoadFailure::Damaged;
  } catch (...) {
    // std::bad_alloc, std::length_error, std::system_error (no thread) and
    // anything unknown: never taken for damage.
    return LoadFailure::Unavailable;
  }
}

}  // namespace vm::store
