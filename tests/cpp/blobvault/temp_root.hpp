// A fresh directory per test, removed afterwards, plus raw file helpers for
// looking at what the store wrote.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/files.hpp"

namespace vm::blobvault::testing {

class TempRoot {
 public:
  TempRoot() {
    std::string base = ::testing::TempDir();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string tmpl = base + "/blobvault-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
  }
  ~TempRoot() { remove_tree(dir_); }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // The store root used by the tests.
  std::string root() const { return dir_ + "/.zonvik"; }
  std::string at(const std::string& rel) const { return root() + "/" + rel; }

 private:
  std::string dir_;
};

}  // namespace vm::blobvault::testing
