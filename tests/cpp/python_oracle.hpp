// Runs the machine's python3 (the interpreter CMake found) on a script with
// one input file and returns what the script wrote to its output file. Used
// by differential tests where Python defines the expected bytes.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace vm::testing {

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
