// The process-wide record cache serves a list only when it is the whole
// file: a change cut short by an exception is never served, and a child
// forked while another thread reads or changes a file starts from the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "memory/recallbase/record_files.hpp"
#include "store/atomic_write.hpp"
#include "store/path_lock.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"

namespace vm::recallbase {
namespace {

Json record(int n) {
  Json r = Json::object();
  r["id"] = "id-" + std::to_string(n);
  r["content"] = std::string(40, 'c');
  return r;
}

std::vector<std::string> ids_on_disk(const std::string& path) {
  std::vector<std::string> out;
  for (const Json& r : json_loads(read_file(path))) out.push_back(r["id"].get<std::string>());
  return out;
}

TEST(RecordCache, AChangeCutShortByAnExceptionIsNeverServed) {
  vmtest::TempDir tmp;
  RecordFiles files(tmp.path());
  files.ensure_dirs();
  const std::string path = path_join(files.agent_path("a"), "memories.json");
  {
    RecordFiles::AgentLock lock(files, "a");
    lock.edit("memories").append(record(0));
    lock.save("memories");
  }
  // Changes that raise before their save: an append, and a whole
  // replacement of the list.
  EXPECT_THROW(
      {
        RecordFiles::AgentLock lock(files, "a");
        lock.edit("memories").append(record(1));
        throw std::runtime_error("cut short");
      },
      std::runtime_error);
  EXPECT_THROW(
      {
        RecordFiles::AgentLock lock(files, "a");
        lock.replace("memories").assign({record(2), record(3)});
        throw std::runtime_error("cut short");
      },
      std::runtime_error);
  {
    RecordFiles::AgentLock lock(files, "a");
    EXPECT_EQ(lock.load("memories").size(), 1u);
    lock.edit("memories").append(record(4));
    lock.save("memories");
  }
  EXPECT_EQ(ids_on_disk(path), (std::vector<std::string>{"id-0", "id-4"}));
  // A change that returns without saving, and without an exception, keeps
  // the list cached: nothing was changed.
  {
    RecordFiles::AgentLock lock(files, "a");
    (void)lock.edit("memories");
  }
  RecordFiles::AgentLock lock(files, "a");
  EXPECT_EQ(lock.load("memories").size(), 2u);
}

// A thread of the parent keeps reading a file another writer replaced
// (2,000 records, a reload each time) and appending to it, while the main
// thread forks. Each child, with the parent's store object or one of its
// own, must find the whole file and add its record to it.
TEST(RecordCache, AChildForkedDuringAReloadOrAChangeWorksFromTheWholeFile) {
#if defined(__SANITIZE_ADDRESS__)
  // This compiler's AddressSanitizer takes no lock of its allocator across a
  // fork: a child forked while the busy thread's frees recycle its quarantine
  // inherits the allocator's lock taken and hangs at its first allocation.
  // The thread-sanitizer build runs this test.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe with threads allocating";
#endif
  vmtest::TempDir tmp;
  RecordFiles files(tmp.path());
  files.ensure_dirs();
  const std::string dir = files.agent_path("a");
  const std::string path = path_join(dir, "memories.json");
  // Smaller under a sanitizer, whose build parses the file many times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr size_t kBase = 300;
  constexpr int kRounds = 12;
#else
  constexpr size_t kBase = 2000;
  constexpr int kRounds = 30;
#endif
  std::vector<Json> base;
  for (size_t i = 0; i < kBase; ++i) base.push_back(record(static_cast<int>(i)));
  {
    RecordFiles::AgentLock lock(files, "a");
    lock.replace("memories").assign(base);
    lock.save("memories");
  }
  const std::string base_bytes = read_file(path);

  // The thread pauses between two calls while a child runs: the folder's
  // file lock is not fair, and a thread that takes it again at once could
  // keep the child waiting for it as long as it runs.
  std::atomic<bool> stop{false}, pause{false};
  std::thread busy([&] {
    for (int i = 0; !stop; ++i) {
      while (pause && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      {
        // Another writer's change: the next load reads the file again.
        store::PathLock other(dir);
        store::atomic_write_file(path, base_bytes);
      }
      RecordFiles::AgentLock lock(files, "a");
      (void)lock.load("memories");
      lock.edit("memories").append(record(100000 + i));
      lock.save("memories");
    }
  });
  int round = 0, code = 0;
  for (; round < kRounds && code == 0; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(round * 97 % 3000));
    const pid_t child = fork();
    if (child == 0) {
      int result = 1;
      try {
        RecordFiles own(tmp.path());
        RecordFiles& store = round % 2 ? own : files;
        RecordFiles::AgentLock lock(store, "a");
        const size_t found = lock.load("memories").size();
        lock.edit("memories").append(record(-1 - round));
        lock.save("memories");
        const std::vector<std::string> ids = ids_on_disk(path);
        result = found >= kBase && ids.size() == found + 1 && ids.back() == record(-1 - round)["id"] ? 0 : 3;
      } catch (...) {
      }
      _exit(result);
    }
    pause = true;
    code = child < 0 ? -2 : vmtest::wait_bounded(child);
    pause = false;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(code, 0) << "round " << round - 1;
}

}  // namespace
}  // namespace vm::recallbase
