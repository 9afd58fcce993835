// Runs the machine's python3 once on a script and an input text, for
// differential tests against Python's own behaviour.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace vmtest {

namespace detail {
inline std::string write_temp(const std::string& content, const char* suffix) {
  std::string path = "/tmp/vm-oracle-XXXXXX";
  path += suffix;
  const int fd = mkstemps(path.data(), static_cast<int>(std::string(suffix).size()));
  if (fd < 0) throw std::runtime_error("mkstemps failed");
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("write to temp file failed");
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}
}  // namespace detail

// Runs `code` with `input` on its stdin and returns its stdout; throws when
// the interpreter fails.
inline std::string run_python(const std::string& code, const std::string& input = "") {
#ifdef VM_PYTHON
  const std::string python = VM_PYTHON;
#else
  const std::string python = "python3";
#endif
  const std::string script = detail::write_temp(code, ".py");
  const std::string in = detail::write_temp(input, ".in");
  const std::string cmd = "'" + python + "' '" + script + "' < '" + in + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  }
  const int status = p ? pclose(p) : -1;
  unlink(script.c_str());
  unlink(in.c_str());
  if (status != 0) throw std::runtime_error("python oracle failed (status " + std::to_string(status) + ")");
  return out;
}

}  // namespace vmtest
