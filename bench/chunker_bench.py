"""What the chunker costs on one long line (a minified file) against the same
bytes cut into lines, for every language it knows, for one build or several
side by side (give another build's python/ folder to compare).

For each language: chunk_file of one line of SIZE_MB and of 2 x SIZE_MB
(functions with calls, joined by spaces), and of the same 2 x SIZE_MB bytes
one function per line. Prints the milliseconds of each (the best of REPS
runs, or of more when they take under 3 seconds) and the two ratios a linear
chunker keeps small: 2x/1x (one line twice as long; 2 where the cost follows
the bytes) and line/lines (one line against the same bytes in lines).

Usage: python3 bench/chunker_bench.py [python-dir ...] (default: this
checkout's python/). BENCH_CHUNK_MB (default 1) sets SIZE_MB, BENCH_REPS
(default 2) the runs, BENCH_LANGUAGES a comma-separated subset.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import program_args  # noqa: E402

SIZE_MB = program_args.env("BENCH_CHUNK_MB", 1.0, program_args.positive_number)
REPS = program_args.env("BENCH_REPS", 2, program_args.positive_int)

# One function of each language, with calls of several shapes (plain,
# dotted, nested, result assigned and returned); {i} makes names distinct.
FUNCTIONS = {
    "python": "def f{i}(a, b=2): x = g{i}(a, h.k(b)); return m.n{i}(x, [1, 2])",
    "javascript": "function f{i}(a,b){var x=g{i}(a,h.k(b));return m.n{i}(x,[1,2])}",
    "typescript": "function f{i}(a: number, b: string): number {const x = g{i}(a, h.k(b)); return m.n{i}(x)}",
    "c": "static int f{i}(int a, char *b) {int x = g{i}(a, h(b)); return n{i}(x, 2);}",
    "cpp": "int S::f{i}(int a, const std::string& b) {auto x = g{i}(a, h.k(b)); return m->n{i}(x);}",
    "java": "public int f{i}(int a, String b) {int x = g{i}(a, h.k(b)); return m.n{i}(x, 2);}",
    "csharp": "public int F{i}(int a, string b) {var x = G{i}(a, h.K(b)); return m.N{i}(x, 2);}",
    "go": "func f{i}(a int, b string) int {x := g{i}(a, h.K(b)); return m.N{i}(x, 2)}",
    "rust": "fn f{i}(a: i32, b: &str) -> i32 {let x = g{i}(a, h::k(b)); m.n{i}(x, 2)}",
    "kotlin": "fun f{i}(a: Int, b: String): Int {val x = g{i}(a, h.k(b)); return m.n{i}(x, 2)}",
    "swift": "func f{i}(a: Int, b: String) -> Int {let x = g{i}(a, h.k(b)); return m.n{i}(x, 2)}",
    "php": "function f{i}($a, $b) {$x = g{i}($a, $h->k($b)); return $m->n{i}($x, 2);}",
    "scala": "def f{i}(a: Int, b: String): Int = {val x = g{i}(a, h.k(b)); m.n{i}(x, 2)}",
}
# The languages cut into windows of lines only, fed a line of calls.
WINDOWED = ["ruby", "markdown", "json", "yaml", "toml", "shell", "sql", "html", "css", "text"]
LANGUAGES = list(FUNCTIONS) + WINDOWED

# Times one chunking in a process of its own, so that what the allocator
# kept from a larger or smaller input never weighs on the next figure.
CHILD = r'''
import sys, time
from velmora_mcp.zonvik_coding.splitwork import Splitwork
language, pattern, nbytes, sep, reps = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
parts, total, i = [], 0, 0
while total < nbytes:
    parts.append(pattern.replace("{i}", str(i)))
    total += len(parts[-1]) + 1
    i += 1
content = sep.join(parts)
chunker = Splitwork.get_chunker(language)
# At least `reps` runs, and more while they add up to under 3 seconds, so a
# chunking of a millisecond is timed as steadily as a long one, and the
# best of several long ones is seldom one slowed by the rest of the machine.
times = []
while len(times) < reps or sum(times) < 3.0:
    t0 = time.perf_counter()
    chunker.chunk_file(content, "bundle")
    times.append(time.perf_counter() - t0)
print(min(times))
'''


def best_time(python_dir, language, nbytes, sep):
    pattern = FUNCTIONS.get(language, FUNCTIONS["javascript"])
    env = dict(os.environ, PYTHONPATH=python_dir)
    out = subprocess.run([sys.executable, "-c", CHILD, language, pattern, str(nbytes), sep, str(REPS)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def measure(python_dir, language):
    size = int(SIZE_MB * 1024 * 1024)
    return {"one": best_time(python_dir, language, size, " "), "two": best_time(python_dir, language, 2 * size, " "),
            "lines": best_time(python_dir, language, 2 * size, "\n")}


def main():
    builds = [program_args.package_dir("a build", b) for b in sys.argv[1:]] or [os.path.join(HERE, "..", "python")]
    languages = program_args.env("BENCH_LANGUAGES", [], lambda name, text: program_args.names(
        name, text, LANGUAGES)) or LANGUAGES
    print(f"chunk_file, one line of {SIZE_MB:g} MB and {2 * SIZE_MB:g} MB, and {2 * SIZE_MB:g} MB in lines"
          f" (ms, best of {REPS} runs or more)")
    for build in builds:
        print(f"\nbuild: {os.path.abspath(build)}")
        print(f"{'language':<11} {'1x line':>9} {'2x line':>9} {'2x lines':>9} {'2x/1x':>6} {'line/lines':>10}")
        for language in languages:
            r = measure(build, language)
            print(f"{language:<11} {r['one'] * 1000:9.1f} {r['two'] * 1000:9.1f} {r['lines'] * 1000:9.1f}"
                  f" {r['two'] / r['one']:6.2f}"
                  f" {r['two'] / r['lines']:10.2f}", flush=True)


if __name__ == "__main__":
    main()
