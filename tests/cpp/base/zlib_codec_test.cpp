/*
 * Checks the zlib wrapper against Python's zlib module run as a child process. Compressed output
 * must match byte for byte at the default level and at level 9, and decompression errors must
 * carry the same messages. Other tests check that trailing bytes after a stream are ignored, that
 * a bad level is refused, and, when allocation-failure tests are built, that running out of memory
 * shows as std::bad_alloc. The rest check that ZlibWriter's finished() gives the one-shot bytes at
 * any point and leaves the writer open for more writes.
 */
#include "base/zlib_codec.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "base/errors.hpp"
#include "support/alloc_failure.hpp"
#include "support/python_oracle.hpp"

namespace {

// Lowercase hex, two digits per byte with the high nibble first, so 0xAB becomes "ab"; this is the
// form bytes.hex() prints, which lets outputs be compared as strings.
std::string to_hex(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Returns the message of the error the decompressor throws, or "<no error>" when it succeeds, the
// same marker the Python script prints. An Error of another kind still returns its message but
// fails the kind check.
std::string zlib_error_of(std::string_view bytes) {
  try {
    vm::zlib_decompress(bytes);
  } catch (const vm::Error& e) {
    EXPECT_EQ(e.kind(), vm::ErrorKind::Zlib);
    return e.what();
  }
  return "<no error>";
}

// Inputs for both directions: texts, binary, long repetitive and random data.
std::vector<std::string> sample_inputs() {
  // The length-3 constructor keeps the NUL byte. The 70000 random bytes and the 20000-line
  // repetitive text add incompressible input and input with long matches.
  std::vector<std::string> v = {"", "a", "hello hello hello hello", std::string("\0\x01\xff", 3),
                                "blob 12\0{\"k\": \"caf\\u00e9\"}"};
  std::mt19937 rng(1234);
  std::string random(70000, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  v.push_back(random);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  v.push_back(text);
  return v;
}

TEST(Zlib, CompressGivesPythonsBytesAndRoundTrips) {
  const auto inputs = sample_inputs();
  std::string req;
  // One hex line per input; each answer line holds the default-level and level-9 outputs, read
  // back in the same order.
  for (const auto& in : inputs) req += to_hex(in) + "\n";
  const std::string out = vmtest::run_python(R"(
import sys, zlib
for line in sys.stdin:
    data = bytes.fromhex(line.strip())
    print(zlib.compress(data).hex(), zlib.compress(data, 9).hex())
)",
                                             req);
  std::istringstream want(out);
  for (const auto& in : inputs) {
    std::string def, best;
    // Stops the test if Python gave fewer answers than there were inputs.
    ASSERT_TRUE(want >> def >> best);
    const std::string packed = vm::zlib_compress(in);
    EXPECT_EQ(to_hex(packed), def) << "size " << in.size();
    EXPECT_EQ(to_hex(vm::zlib_compress(in, 9)), best) << "size " << in.size();
    EXPECT_EQ(vm::zlib_decompress(packed), in);
  }
}

TEST(Zlib, ErrorsAreWordedLikePython) {
  const std::string good = vm::zlib_compress("some data worth compressing, some data");
  std::string bad_check = good;
  // Flipping the last byte spoils the trailing check value, and overwriting byte 2 corrupts the
  // first deflate block after the two-byte header.
  bad_check.back() ^= 1;
  std::string bad_block = good;
  bad_block[2] = static_cast<char>(0xff);
  const std::vector<std::string> cases = {
      "",        "not zlib at all", good.substr(0, good.size() - 3), good.substr(0, 2),
      bad_check, bad_block,         std::string("\x78\x9c", 2),
  };
  std::string req;
  for (const auto& c : cases) req += to_hex(c) + "\n";
  const std::string out = vmtest::run_python(R"(
import sys, zlib
for line in sys.stdin:
    try:
        zlib.decompress(bytes.fromhex(line.strip()))
        print("<no error>")
    except zlib.error as e:
        print(e)
)",
                                             req);
  std::istringstream want(out);
  for (const auto& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(want, line));
    EXPECT_EQ(zlib_error_of(c), line) << to_hex(c);
  }
  // Two ASCII bytes fail the header check; this message is pinned without asking Python.
  EXPECT_EQ(zlib_error_of("xx"), "Error -3 while decompressing data: incorrect header check");
}

#ifdef VM_TEST_ALLOC_FAILURES
// zlib out of memory is MemoryError (std::bad_alloc), as in Python's zlib
// module, never a zlib.error: in a child whose address space is capped at
// what it uses and whose heap is used up, compressing and decompressing
// (each needs tens of KB of zlib state) run out.
TEST(Zlib, OutOfMemoryIsMemoryError) {
  // Compressed in the parent before forking, so the child only has to find memory for the
  // operation under test.
  const std::string packed = vm::zlib_compress(std::string(100000, 'x'));
  for (int way = 0; way < 2; ++way) {
    // Child exit codes: 0 for bad_alloc, 1 for any other exception, 2 when nothing was thrown, 3
    // when the memory cap could not be set.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      long pages = 0;
      if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
      }
      // The address space is capped at the child's current size, read in pages from
      // /proc/self/statm and multiplied by the page size.
      const rlimit cap{static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)), RLIM_INFINITY};
      if (pages == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
      void* volatile taken;  // volatile: the compiler may not drop these allocations
      // Allocates 512-byte blocks until malloc fails, which leaves no room for zlib's state.
      do taken = std::malloc(512);
      while (taken);
      try {
        if (way == 0) vm::zlib_compress("some text", 9);
        else vm::zlib_decompress(packed);
        ::_exit(2);
      } catch (const std::bad_alloc&) {
        ::_exit(0);
      } catch (...) {
        ::_exit(1);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must exit normally, and the expected code is 0; any other code tells which outcome
    // happened instead.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << (way == 0 ? "compress" : "decompress");
  }
}
#endif

TEST(Zlib, TrailingBytesAfterTheStreamAreIgnoredAndBadLevelRefused) {
  // Junk after a complete stream is ignored.
  EXPECT_EQ(vm::zlib_decompress(vm::zlib_compress("abc") + "junk"), "abc");
  try {
    // Level 12 lies outside zlib's levels, 0 to 9 plus -1 for the default.
    vm::zlib_compress("x", 12);
    ADD_FAILURE();
  } catch (const vm::Error& e) {
    EXPECT_EQ(e.kind(), vm::ErrorKind::Zlib);
    EXPECT_STREQ(e.what(), "Bad compression level");
  }
}

// Pieces of ASCII text: a tree-like JSON run (long matches, hex ids), random
// printable characters (short matches, many literals) and near-repeats.
std::string ascii_piece(std::mt19937& rng, int kind) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  if (kind == 0) {
    s = R"(, {"mode": "episodic", "name": "Memory )" + std::to_string(rng() % 5000) + R"(", "sha": ")";
    for (int i = 0; i < 64; ++i) s += hex[rng() % 16];
    s += "\"}";
  } else if (kind == 1) {
    for (int n = static_cast<int>(rng() % 600) + 1; n > 0; --n) s += static_cast<char>(0x20 + rng() % 95);
  } else {
    // A run of 1 to 300 copies of one of 'a', 'b' or 'c', followed by one digit.
    s = std::string(rng() % 300 + 1, "abc"[rng() % 3]) + std::to_string(rng() % 10);
  }
  return s;
}

TEST(ZlibWriter, GrowingTextGivesTheOneShotBytesAtEveryPoint) {
  // Small pieces put the split points everywhere relative to zlib's window
  // slides and block ends; a difference anywhere shows in the final stream.
  for (int kind = 0; kind < 3; ++kind) {
    for (int level : {-1, 1, 9}) {
      // The seed differs for each kind and level, so each of the nine runs gets its own text; for
      // example, kind 2 at level 9 uses 216.
      std::mt19937 rng(100 * kind + level + 7);
      vm::ZlibWriter writer(level);
      std::string text;
      for (int step = 1; text.size() < 200000; ++step) {
        const std::string piece = ascii_piece(rng, kind);
        writer.write(piece);
        text += piece;
        // Every 97th piece, finishing with a tail must match compressing the text plus the tail.
        // It must also leave later writes unaffected, since the loop keeps writing.
        if (step % 97 == 0) {
          ASSERT_EQ(writer.finished("]}"), vm::zlib_compress(text + "]}", level))
              << "kind " << kind << " level " << level << " at " << text.size();
        }
      }
      EXPECT_EQ(writer.finished(), vm::zlib_compress(text, level)) << "kind " << kind << " level " << level;
    }
  }
}

TEST(ZlibWriter, CopiesGoOnIndependentlyAndEmptyStreamsMatch) {
  // Finishing a writer that got no writes matches compressing the empty string, or the tail alone.
  EXPECT_EQ(vm::ZlibWriter().finished(), vm::zlib_compress(""));
  EXPECT_EQ(vm::ZlibWriter().finished("tail"), vm::zlib_compress("tail"));

  std::mt19937 rng(5);
  vm::ZlibWriter a;
  std::string text;
  while (text.size() < 70000) {
    const std::string piece = ascii_piece(rng, 0);
    a.write(piece);
    text += piece;
  }
  // The copy is made after more than 64 KB of input, so both writers have to go on from the same
  // compression state.
  vm::ZlibWriter b(a);
  a.write("first");
  b.write("second");
  // An empty write changes nothing.
  b.write("");
  EXPECT_EQ(a.finished(), vm::zlib_compress(text + "first"));
  EXPECT_EQ(b.finished(), vm::zlib_compress(text + "second"));
  EXPECT_EQ(a.finished(), a.finished());  // finishing leaves the writer open
  a.write("more");
  EXPECT_EQ(vm::zlib_decompress(a.finished()), text + "firstmore");
  EXPECT_THROW(vm::ZlibWriter(12), vm::Error);
}

}  // namespace
