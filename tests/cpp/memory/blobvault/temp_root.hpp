// Shared pieces of the history store tests: a fresh store root per test
// (removed afterwards), a way to read the error a call raises, and a check
// that a ref move waits for the refs lock.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "store/path_lock.hpp"
#include "support/temp_dir.hpp"
#include "support/waiting_call.hpp"

namespace vm::blobvault::testing {

class TempRoot {
 public:
  const std::string& dir() const { return tmp_.path(); }
  // The store root used by the tests.
  std::string root() const { return tmp_ / ".zonvik"; }
  std::string at(const std::string& rel) const { return root() + "/" + rel; }

 private:
  vmtest::TempDir tmp_;
};

// The message of the vm::Error that fn raises, checking its kind; "no error"
// when it raises nothing.
inline std::string error_of(const std::function<void()>& fn, ErrorKind want) {
  try {
    fn();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), want) << e.what();
    return e.what();
  }
  return "no error";
}

// Runs `move` while the test holds the refs lock (as a commit or a checkout
// of another process would): the ref file at `file` must come to hold
// `after` only once the lock is released.
inline void expect_move_waits_for_refs_lock(const std::string& refs_folder, const std::string& file,
                                            const std::string& after, const std::function<void()>& move,
                                            const std::string& name) {
  auto moved = [&] { return read_file_if_exists(file) == std::optional<std::string>(after); };
  std::optional<store::PathLock> refs;
  refs.emplace(refs_folder);
  vmtest::WaitingCall call(move);
  EXPECT_TRUE(call.held_off(moved)) << name;
  refs.reset();
  call.join();
  EXPECT_TRUE(moved()) << name;
}

}  // namespace vm::blobvault::testing
