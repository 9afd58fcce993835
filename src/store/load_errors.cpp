#include "store/load_errors.hpp"

#include "base/errors.hpp"

namespace vm::store {

bool load_error_is_damage(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const OSErrorEx&) {
    return false;  // the file could not be read: not what it holds
  } catch (const Error& e) {
    // The readers' own refusals. A RuntimeError is a failure of the
    // machinery (a library out of resources), not of the bytes.
    return e.kind() != ErrorKind::Runtime;
  } catch (...) {
    // std::bad_alloc, std::length_error, std::system_error (no thread) and
    // anything unknown: never taken for damage.
    return false;
  }
}

}  // namespace vm::store
