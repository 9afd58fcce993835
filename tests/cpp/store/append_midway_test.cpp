// A reader that read a file without the lock while it was torn (the new tail
// there, the closing brace not yet turned into a comma) holds a torn view.
// The byte that completes it changes neither the file's size nor, within the
// clock's tick, its stamp; the reader's next change must read the file again
// under the lock instead of trusting that view: nothing of the other
// process's entry lost, and the now whole file never set aside. Nor is that
// view told as a load that kept part of the file: only a file still torn
// under the lock is one a crash left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/diag.hpp"
#include "base/files.hpp"
#include "coding/codeembeds/codeembeds.hpp"
#include "coding/codeembeds_support.hpp"
#include "store/atomic_write.hpp"
#include "store/keyed_vector_file.hpp"
#include "store/path_lock.hpp"
#include "support/temp_dir.hpp"
#include "support/waiting_call.hpp"

namespace {

struct Reader {
  const char* name;
  std::string rel;  // the vector file under the data folder
  // Opens a store on the folder; read() takes a view, add(key) changes it.
  std::function<std::pair<std::function<void()>, std::function<void(const std::string&)>>(const std::string& root)>
      open;
};

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      {"Codeembeds", "agents/a/vectors.json",
       [](const std::string& root) {
         auto s = std::make_shared<vm::codeembeds::Codeembeds>(root, std::make_shared<codetest::FakeEmbedder>());
         return std::make_pair(std::function<void()>([s] { s->load_vectors("a"); }),
                               std::function<void(const std::string&)>([s](const std::string& key) {
                                 s->add_vector_raw("a", key, vm::codeembeds::make_stored(std::vector<double>{3.0}));
                               }));
       }},
      {"KeyedVectorFile", "agents/a/vectors.json",
       [](const std::string& root) {
         auto f = std::make_shared<vm::store::KeyedVectorFile>(root + "/agents/a/vectors.json");
         return std::make_pair(std::function<void()>([f] { f->snapshot(); }),
                               std::function<void(const std::string&)>([f](const std::string& key) {
                                 f->update([&](vm::store::KeyedVectorFile::Changes& c) {
                                   c.put(key, vm::store::make_vector_entry(vm::NumberList{{3.0}, {}}));
                                 });
                               }));
       }},
  };
  return all;
}

const std::string kWhole = "{\"a\": [1.0]}";

// The other process's append: its first step, then the byte that makes it whole.
void append_first_step(const std::string& path) {
  vm::store::atomic_write_file(path, kWhole + " \"b\": [2.0]}");  // the torn view: {"a"}
}
void append_second_step(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, ",", 1, static_cast<off_t>(kWhole.size() - 1)), 1);
  ::close(fd);
}

using Check = std::function<void(const std::string& path, const std::function<void()>& read,
                                 const std::function<void(const std::string&)>& add)>;

// `check` for each reader: a store opened on a data folder whose vector file
// holds the append's first step, with the file's path.
void on_a_torn_file(const Check& check) {
  for (const Reader& r : readers()) {
    SCOPED_TRACE(r.name);
    vmtest::TempDir tmp;
    const std::string path = tmp / r.rel;
    vm::make_dirs(vm::py_dirname(path));
    append_first_step(path);
    auto [read, add] = r.open(tmp.path());
    check(path, read, add);
  }
}

TEST(AppendMidway, TheNextChangeReadsTheFileAgain) {
  on_a_torn_file([](const std::string& path, const auto& read, const auto& add) {
    read();
    append_second_step(path);
    add("c");
    EXPECT_EQ(vm::read_file(path), "{\"a\": [1.0], \"b\": [2.0], \"c\": [3.0]}");
    EXPECT_EQ(vm::list_dir(vm::py_dirname(path)), std::vector<std::string>{"vectors.json"});
  });
}

// Every line the diagnostics sink gets.
struct Lines : vm::DiagSink {
  std::mutex m;
  std::vector<std::string> all;
  void err_line(const std::string& line) override { add(line); }
  void out_line(const std::string& line) override { add(line); }
  void log(const std::string&, vm::LogLevel, const std::string& msg) override { add(msg); }
  void add(const std::string& line) {
    std::lock_guard g(m);
    all.push_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard g(m);
    return std::exchange(all, {});
  }
};

// Installs a Lines sink for the scope.
struct ScopedLines {
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<vm::DiagSink> old = vm::set_diag_sink(lines);
  ~ScopedLines() { vm::set_diag_sink(old); }
};

TEST(AppendMidway, AReaderThatMeetsItTellsOfNoPartialLoad) {
  ScopedLines scope;
  const std::shared_ptr<Lines>& lines = scope.lines;
  on_a_torn_file([&](const std::string& path, const auto& read, const auto&) {
    {
      // The other writer holds the folder's lock through its append; the
      // reader reads the torn file (told by inotify once it has closed it)
      // and then waits for the lock to read it again.
      std::optional<vm::store::PathLock> writer(std::in_place, vm::py_dirname(path));
      const int watch = ::inotify_init1(IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_CLOSE_NOWRITE), 0);
      vmtest::WaitingCall reader(read);
      pollfd p{watch, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 120000), 1);
      ::close(watch);
      append_second_step(path);
      writer.reset();
      reader.join();
    }
    EXPECT_EQ(lines->take(), std::vector<std::string>{});
    // The same torn file with no writer: a crash left it, and it is told
    // once (the append's first step holds the new entry whole).
    append_first_step(path);
    read();
    read();
    const std::vector<std::string> told = lines->take();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("Loaded only the first 2 entries of " + path + ": "), std::string::npos) << told[0];
  });
}

}  // namespace
