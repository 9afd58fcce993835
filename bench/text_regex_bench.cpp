// Throughput of the text helpers, the regex wrapper and py_round on
// generated source-like text. Prints one figure per line.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_args.hpp"
#include "base/pynum.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace {

// Appends fragments picked by a generator seeded with 42 until the size reaches bytes, so every
// run gets the same text, which may overrun bytes by one fragment. With unicode set, about one
// pick in four comes from the multi-byte list.
std::string make_text(size_t bytes, bool unicode) {
  static const char* const ascii_words[] = {"def ",         "parse_config", "(self, path):\n", "    return ",
                                            "os.path.join", "(root, name)", " # XMLParser",    " line 42",
                                            "\t",           "import json\n"};
  static const char* const unicode_words[] = {"caf\xC3\xA9 ", "\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1 ",
                                              "\xE4\xB8\xAD\xE6\x96\x87 ", "\xC4\xB0stanbul "};
  std::mt19937 rng(42);
  std::string s;
  while (s.size() < bytes) {
    if (unicode && rng() % 4 == 0) s += unicode_words[rng() % std::size(unicode_words)];
    else s += ascii_words[rng() % std::size(ascii_words)];
  }
  return s;
}

// Runs fn reps times and sums its results into sink, printed as a check so results can be
// compared. Throughput is megabytes times reps over the elapsed seconds, so 4 MB run 10 times in
// 0.5 s prints 80.0 MB/s.
template <class Fn>
void report(const char* name, double megabytes, int reps, Fn&& fn) {
  size_t sink = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) sink += fn();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-36s %10.1f MB/s  (%.3f s, check %zu)\n", name, megabytes * reps / secs, secs, sink);
}

}  // namespace

int main(int argc, char** argv) {
  const bench_args::Args args(argc, argv, {});
  // 4 << 20 is 4,194,304 bytes, counted as 4.0 MB in the figures.
  const std::string ascii = make_text(4 << 20, false);
  const std::string mixed = make_text(4 << 20, true);
  const double mb = 4.0;

  report("lower ascii", mb, 10, [&] { return vm::py_lower(ascii).size(); });
  report("lower mixed", mb, 10, [&] { return vm::py_lower(mixed).size(); });
  report("split mixed", mb, 10, [&] { return vm::py_split(mixed).size(); });
  report("splitlines mixed", mb, 10, [&] { return vm::py_splitlines(mixed).size(); });
  report("collapse_whitespace mixed", mb, 10, [&] { return vm::collapse_whitespace(mixed).size(); });
  report("utf8_valid mixed", mb, 10, [&] { return static_cast<size_t>(vm::utf8_valid(mixed)); });

  const vm::Regex words(R"(\b\w+\b)");
  // On the ascii fragments it matches "path.join(" with groups path and join, not "os.path",
  // because a dot rather than a parenthesis follows path.
  const vm::Regex calls(R"((\w+)\.(\w+)\s*\()");
  const vm::Regex camel(R"([a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$))");
  const vm::Regex lines(R"(\blines?\s*:?\s*(\d+))", vm::Regex::IgnoreCase);
  const vm::Regex spaces(R"(\s+)");
  report("regex findall \\b\\w+\\b mixed", mb, 3, [&] { return words.findall(mixed).size(); });
  report("regex findall call pattern mixed", mb, 3, [&] { return calls.findall(mixed).size(); });
  report("regex findall camel split ascii", mb, 3, [&] { return camel.findall(ascii).size(); });
  report("regex findall lines (icase) ascii", mb, 3, [&] { return lines.findall(ascii).size(); });
  report("regex sub \\s+ mixed", mb, 3, [&] { return spaces.sub(mixed, " ").size(); });

  std::mt19937_64 rng(7);
  std::vector<double> xs(1'000'000);
  // Values run from 0 up to 9,999,999 / 7919, about 1262.75; the fixed seed 7 repeats them on
  // every run.
  for (double& x : xs) x = static_cast<double>(rng() % 10'000'000) / 7919.0;
  const auto t0 = std::chrono::steady_clock::now();
  double acc = 0;
  for (double x : xs) acc += vm::py_round(x, 3);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Millions of calls per second: one million calls divided by the elapsed seconds, then by 1e6.
  std::printf("%-36s %10.1f M calls/s (check %.3f)\n", "py_round(x, 3)", xs.size() / secs / 1e6, acc);
  return 0;
}
