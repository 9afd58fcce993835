// Runs the machine's python3 (the interpreter CMake found) for differential
// tests: either one of the oracle scripts under tests/data/oracles, fed a file
// of input lines and answering line by line (run_oracle), or an inline script
// given one input file and writing one output file (run_python).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vm::testing {

// Hex of the bytes of `s`, lower case; used to pass arbitrary text (new
// lines, NULs) through line-oriented files.
inline std::string to_hex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) { out += digits[c >> 4]; out += digits[c & 15]; }
  return out;
}

inline std::string from_hex(std::string_view h) {
  auto val = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(val(h[i]) * 16 + val(h[i + 1]));
  return out;
}

inline std::vector<std::string> split_on(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + 1)
    parts.emplace_back(s.substr(start, at - start));
  parts.emplace_back(s.substr(start));
  return parts;
}

// Writes `input_lines` to a temporary file, runs
// `python3 tests/data/oracles/<script> <input> <output>` and returns the
// output's lines. Fails the test (and returns nothing) if Python fails.
inline std::vector<std::string> run_oracle(const std::string& script, const std::vector<std::string>& input_lines) {
  const std::string dir = ::testing::TempDir();
  const std::string tag = std::to_string(::getpid()) + "_" + script;
  const std::string in_path = dir + "/oracle_in_" + tag;
  const std::string out_path = dir + "/oracle_out_" + tag;
  {
    std::ofstream in(in_path, std::ios::binary);
    for (const auto& line : input_lines) in << line << '\n';
  }
  const std::string cmd = std::string("'") + VM_PYTHON + "' '" + VM_SOURCE_DIR + "/tests/data/oracles/" + script +
                          "' '" + in_path + "' '" + out_path + "'";
  const int rc = std::system(cmd.c_str());
  std::vector<std::string> lines;
  if (rc != 0) {
    ADD_FAILURE() << "oracle failed: " << cmd;
    return lines;
  }
  std::ifstream out(out_path, std::ios::binary);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  return lines;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The script gets sys.argv[1] (input path) and sys.argv[2] (output path).
inline std::string run_python(const std::string& script, const std::string& input) {
  char dir[] = "/tmp/vm_pyoracle_XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
  const std::string d = dir;
  write_file(d + "/script.py", script);
  write_file(d + "/input.bin", input);
  const std::string cmd = std::string("'") + VM_PYTHON + "' " + d + "/script.py " + d + "/input.bin " + d +
                          "/output.bin";
  const int rc = std::system(cmd.c_str());
  std::string out;
  if (rc == 0) out = read_file(d + "/output.bin");
  std::remove((d + "/script.py").c_str());
  std::remove((d + "/input.bin").c_str());
  std::remove((d + "/output.bin").c_str());
  rmdir(dir);
  if (rc != 0) throw std::runtime_error("python3 failed: " + cmd);
  return out;
}

}  // namespace vm::testing
