// Runs the machine's python3 (the interpreter CMake found) for differential
// tests against Python's own behaviour: an inline script (run_python) or one
// of the scripts under tests/data/oracles (run_oracle), each reading its input
// on stdin and answering on stdout in UTF-8.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
      unlink(path.c_str());
      throw std::runtime_error("write to temp file failed");
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

// Runs the script file with `input` on its stdin and returns its stdout;
// throws when the interpreter fails.
inline std::string run_script_file(const std::string& script, const std::string& input) {
#ifdef VM_PYTHON
  const std::string python = VM_PYTHON;
#else
  const std::string python = "python3";
#endif
  const std::string in = write_temp(input, ".in");
  const std::string cmd = "PYTHONIOENCODING=utf-8 '" + python + "' '" + script + "' < '" + in + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  }
  const int status = p ? pclose(p) : -1;
  unlink(in.c_str());
  if (status != 0) throw std::runtime_error("python oracle failed (status " + std::to_string(status) + "): " + cmd);
  return out;
}
}  // namespace detail

// Runs `code` with `input` on its stdin and returns its stdout; throws when
// the interpreter fails.
inline std::string run_python(const std::string& code, const std::string& input = "") {
  const std::string script = detail::write_temp(code, ".py");
  try {
    std::string out = detail::run_script_file(script, input);
    unlink(script.c_str());
    return out;
  } catch (...) {
    unlink(script.c_str());
    throw;
  }
}

inline std::vector<std::string> split_on(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + 1)
    parts.emplace_back(s.substr(start, at - start));
  parts.emplace_back(s.substr(start));
  return parts;
}

#ifdef VM_SOURCE_DIR
// Runs tests/data/oracles/<script> on `input_lines`, one a line, and returns
// its output's lines.
inline std::vector<std::string> run_oracle(const std::string& script, const std::vector<std::string>& input_lines) {
  std::string input;
  for (const auto& line : input_lines) (input += line) += '\n';
  const std::string out = detail::run_script_file(std::string(VM_SOURCE_DIR) + "/tests/data/oracles/" + script, input);
  std::vector<std::string> lines = split_on(out, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}
#endif

// Hex of the bytes of `s`, lower case; used to pass arbitrary text (new
// lines, NULs) through line-oriented input and output.
inline std::string to_hex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string from_hex(std::string_view h) {
  auto val = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(val(h[i]) * 16 + val(h[i + 1]));
  return out;
}

}  // namespace vmtest
