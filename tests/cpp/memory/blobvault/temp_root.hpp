// Shared pieces of the history store tests: a fresh store root per test
// (removed afterwards) and a way to read the error a call raises.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/errors.hpp"
#include "support/temp_dir.hpp"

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

}  // namespace vm::blobvault::testing
