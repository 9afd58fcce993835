// Whether a write is made durable: the file fsync'd before it is renamed into
// place and its folder fsync'd after, so a write acknowledged to the caller
// survives a power cut, not only a killed process.
//
// The caller says which class a write belongs to:
//   Record - refs, HEAD, objects and small record files: durable by default;
//   Bulk   - large rewritable caches (vector files, the embedding cache) that
//            can be rebuilt: not durable by default.
// The environment variable VELMORA_DURABLE_WRITES ("1" or "0", read on first
// use) forces every write durable or not; any other non-empty value makes
// is_durable() throw ValueError naming it. set_durable_writes() does the same
// from C++ (tests, benchmarks) and wins over the variable. Thread-safe.
#pragma once
#include <optional>
#include <string>

#include "base/errors.hpp"

namespace vm::store {

enum class Durability { Record, Bulk };

// Whether a write of this class is made durable under the current setting.
bool is_durable(Durability d);
// nullopt restores the per-class defaults; true/false forces all writes.
void set_durable_writes(std::optional<bool> all);

// The error of a folder's flush that failed once the change was renamed into
// place: the change is visible and may not survive a power cut. An OSError
// like any other; a call that answers rather than raises tells it apart, so
// as to say the change was made.
class UnflushedChange : public OSErrorEx {
 public:
  using OSErrorEx::OSErrorEx;
};

// fsync of an open file / of a folder by path. Throw OSError on failure.
void sync_fd(int fd, const std::string& shown_path);
void sync_dir(const std::string& dir);

}  // namespace vm::store
