// A fresh directory under /tmp, removed with its contents at scope end.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vmtest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vm-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder, so path_ is
    // set only on success.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are restored on the top folder first so remove_all can enter it if a test
    // made it unwritable; errors go to ec so the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Plain string joining: with path_ "/tmp/vm-test-ab12cd", "x.txt" gives
  // "/tmp/vm-test-ab12cd/x.txt", with no normalisation.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vmtest
