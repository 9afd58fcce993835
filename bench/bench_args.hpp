// The checks of a benchmark's command-line arguments: a bad one ends the
// program before it starts any work, with one line on standard error naming
// the argument and the value given, and exit status 2. An argument left out
// takes the benchmark's default.
#pragma once
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace bench_args {

class Args {
 public:
  // `names` are the arguments the program takes, in order; more arguments
  // than that end the program.
  Args(int argc, char** argv, std::initializer_list<const char*> names)
      : argc_(argc), argv_(argv), names_(names.begin(), names.end()) {
    if (argc_ - 1 > static_cast<int>(names_.size())) {
      std::string given, usage;
      for (int i = 1; i < argc_; ++i) given += (i > 1 ? " " : "") + std::string(argv_[i]);
      for (const std::string& n : names_) usage += (usage.empty() ? "[" : " [") + n + "]";
      refuse("the arguments", given, usage.empty() ? "left out (it takes none)" : usage);
    }
  }

  bool given(int index) const { return index < argc_; }

  // Argument `index` (from 1) as a whole number from `least` to INT_MAX, or
  // `fallback` when it is left out.
  int number(int index, int fallback, int least = 1) const {
    if (!given(index)) return fallback;
    const long long value = parse(argv_[index]);
    if (value < least)
      refuse(name(index), argv_[index],
             least == 1 ? "a positive whole number" : "a whole number of at least " + std::to_string(least));
    return static_cast<int>(value);
  }

  // Argument `index` as positive whole numbers separated by commas ("" for
  // none), or `fallback` when it is left out.
  std::vector<size_t> numbers(int index, std::vector<size_t> fallback) const {
    if (!given(index)) return fallback;
    std::vector<size_t> out;
    const std::string text = argv_[index];
    for (size_t start = 0; !text.empty() && start <= text.size();) {
      const size_t comma = std::min(text.find(',', start), text.size());
      const long long value = parse(text.substr(start, comma - start));
      if (value < 1) refuse(name(index), text, "positive whole numbers separated by commas, or \"\" for none");
      out.push_back(static_cast<size_t>(value));
      start = comma + 1;
    }
    return out;
  }

  // Argument `index` as one of `choices`, or "" when it is left out.
  std::string one_of(int index, std::initializer_list<const char*> choices) const {
    if (!given(index)) return "";
    std::string listed;
    for (const char* c : choices) {
      if (argv_[index] == std::string(c)) return c;
      listed += (listed.empty() ? "" : ", ") + std::string(c);
    }
    refuse(name(index), argv_[index], "one of " + listed);
  }

  [[noreturn]] void refuse(const std::string& what, const std::string& value, const std::string& want) const {
    std::string program = argv_[0];
    program = program.substr(program.rfind('/') + 1);
    std::fprintf(stderr, "%s: %s must be %s, not '%s'\n", program.c_str(), what.c_str(), want.c_str(),
                 value.c_str());
    std::exit(2);
  }

 private:
  std::string name(int index) const {
    return names_[index - 1] + " (argument " + std::to_string(index) + ")";
  }

  // Digits only (no sign, space or exponent), at most INT_MAX; -1 otherwise.
  static long long parse(const std::string& text) {
    if (text.empty() || text.size() > 10) return -1;
    long long value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return -1;
      value = value * 10 + (c - '0');
    }
    return value <= INT_MAX ? value : -1;
  }

  int argc_;
  char** argv_;
  std::vector<std::string> names_;
};

}  // namespace bench_args
