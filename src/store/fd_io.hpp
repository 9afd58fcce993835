// Whole writes on an open descriptor, retried on EINTR and short counts.
// Each throws OSError (errno, shown_path) on failure. (The matching read is
// read_fd_to_end in base/files.hpp.)
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

namespace vm::store {

void write_all(int fd, std::string_view bytes, const std::string& shown_path);
void pwrite_all(int fd, std::string_view bytes, off_t at, const std::string& shown_path);

}  // namespace vm::store
