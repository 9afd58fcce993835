// A part built on first use and kept for later calls is kept only once
// whole: its first build runs out of memory at each of its allocations in
// turn, and once memory is back the same object answers as a new one does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "coding/codeembeds/codeembeds.hpp"
#include "memory/blendseek/blendseek.hpp"
#include "memory/embedbank/embedbank.hpp"
#include "memory/recallbase/recallbase.hpp"
#include "memory/recallbase/record_files.hpp"
#include "outside/chunkvault/coding_context_store.hpp"
#include "support/alloc_failure.hpp"
#include "support/temp_dir.hpp"

// Sanitizer builds keep their own operator new: no allocation can be made to
// fail there.
#ifdef VM_TEST_ALLOC_FAILURES
namespace {

using vm::Json;

// Gives every text four equal values, 0.25 plus the text's length modulo 7, so the same text
// always yields the same vector in both the counting run and each child; "text 0", six characters
// long, becomes four values of 6.25.
struct MemoryEmbedder final : vm::embedbank::IMemoryEmbedder {
  vm::embedbank::Embedding embed(const std::string& text) override {
    vm::embedbank::Embedding e;
    e.values.assign(4, 0.25 + static_cast<double>(text.size() % 7));
    return e;
  }
  bool native_cosine() const override { return true; }
  double cosine(const vm::embedbank::Embedding&, const vm::embedding::VectorPtr&) override { return 0; }
  int64_t dimension() override { return 4; }
  int64_t cache_size() override { return 0; }
};

// Same scheme as the memory embedder, with 0.5 plus the length modulo 5, so "f0" gets four values
// of 2.5.
struct CodeEmbedder final : vm::codeembeds::ICodeEmbedder {
  vm::codeembeds::EmbeddedVector embed(const std::string& text) override {
    vm::codeembeds::EmbeddedVector v;
    v.numbers.assign(4, 0.5 + static_cast<double>(text.size() % 5));
    return v;
  }
  // Embeds one text at a time, keeping the input order, so a batch answers exactly as single calls
  // do.
  std::vector<vm::codeembeds::EmbeddedVector> embed_batch(const std::vector<std::string>& texts) override {
    std::vector<vm::codeembeds::EmbeddedVector> out;
    for (const auto& t : texts) out.push_back(embed(t));
    return out;
  }
};

// One part: a new object over the data, the call that builds the part, and
// what the object answers afterwards (compared with a new object's answer).
struct Part {
  const char* name;
  // Builds a new object over the data root; the other two calls receive it as a raw pointer.
  std::function<std::shared_ptr<void>(const std::string& root)> make;
  // The call whose first run builds and keeps the part; in the children it is the call made to run
  // out of memory.
  std::function<void(void* object)> first;
  // Turns what the object answers into a string, so it can be compared with a new object's answer.
  std::function<std::string(void* object)> answer;
};

// The pointer must come from the matching Part's make, since nothing checks the type.
template <class T>
T& as(void* p) {
  return *static_cast<T*>(p);
}

// The retriever's search over a bank the part's object owns.
std::shared_ptr<vm::blendseek::EmbedbankSearch> search_over(void* bank) {
  // Pairs the bank's address with an empty owner, so the search does not keep the bank alive; the
  // part's object must outlive every search made here.
  return std::make_shared<vm::blendseek::EmbedbankSearch>(
      vm::embedbank::EmbedbankPtr(std::shared_ptr<void>(), &as<vm::embedbank::LocalEmbedbank>(bank)));
}

// Each entry builds its part in first and reads it back in answer, so a half-built part kept by
// the first call would show up as a different answer.
std::vector<Part> parts() {
  using vm::recallbase::LocalRecallbase;
  using vm::recallbase::RecordFiles;
  return {
      {"memory history",
       [](const std::string& root) { return std::make_shared<LocalRecallbase>(root, false); },
       [](void* s) { as<LocalRecallbase>(s).get_history("a", 50); },
       [](void* s) { return vm::json_dumps(as<LocalRecallbase>(s).get_history("a", 50)); }},
      {"record files",
       [](const std::string& root) { return std::make_shared<RecordFiles>(root); },
       [](void* f) { RecordFiles::AgentLock(as<RecordFiles>(f), "a").load("memories"); },
       [](void* f) {
         RecordFiles::AgentLock lock(as<RecordFiles>(f), "a");
         std::string out;
         for (const Json& r : lock.load("memories").records()) out += vm::json_dumps(r);
         return out;
       }},
      {"memory vectors",
       [](const std::string& root) {
         return std::make_shared<vm::embedbank::LocalEmbedbank>(root, std::make_shared<MemoryEmbedder>());
       },
       [](void* b) { as<vm::embedbank::LocalEmbedbank>(b).load_vectors("a"); },
       [](void* b) { return vm::json_dumps(as<vm::embedbank::LocalEmbedbank>(b).load_vectors("a")); }},
      {"code vectors",
       [](const std::string& root) {
         return std::make_shared<vm::codeembeds::Codeembeds>(root, std::make_shared<CodeEmbedder>());
       },
       [](void* c) { as<vm::codeembeds::Codeembeds>(c).get_stats("a"); },
       [](void* c) { return vm::json_dumps(as<vm::codeembeds::Codeembeds>(c).get_stats("a")); }},
      {"folder vector store",
       [](const std::string& root) { return std::make_shared<std::string>(root); },
       [](void* root) { vm::embedbank::folder_embedbank(as<std::string>(root)); },
       [](void* root) {
         auto bank = vm::embedbank::folder_embedbank(as<std::string>(root));
         // Looks the bank up again by its root; a different object from the second lookup adds "
         // twice" and makes the answer differ from the expected one.
         return bank->root_path() + (vm::embedbank::folder_embedbank(bank->root_path()) == bank ? "" : " twice");
       }},
      {"retriever",
       [](const std::string& root) {
         // Drops any retriever kept from an earlier make, so each object starts with none, in the
         // parent and in every child.
         vm::blendseek::reset_retriever();
         return std::make_shared<vm::embedbank::LocalEmbedbank>(root, std::make_shared<MemoryEmbedder>());
       },
       [](void* b) { vm::blendseek::get_retriever(search_over(b)); },
       [](void* b) {
         auto r = vm::blendseek::get_retriever(search_over(b));
         return std::string(r && r->embedbank() ? "retriever" : "none");
       }},
      {"code contexts",
       [](const std::string& root) { return std::make_shared<vm::chunkvault::CodingContextStore>(root); },
       [](void* c) { as<vm::chunkvault::CodingContextStore>(c).file_contexts_snapshot("a"); },
       [](void* c) {
         return vm::json_dumps(as<vm::chunkvault::CodingContextStore>(c).load_agent_data("a", "file_contexts"));
       }},
  };
}

// Gives agent "a" five committed memories, three memory vectors and three stored code chunks, so
// every part has data to load.
void fill(const std::string& root) {
  vm::recallbase::LocalRecallbase store(root, false);
  for (int i = 0; i < 5; ++i) store.add_memory("a", "memory " + std::to_string(i));
  store.commit_state("a", "five memories");
  vm::embedbank::LocalEmbedbank bank(root, std::make_shared<MemoryEmbedder>());
  for (int i = 0; i < 3; ++i) bank.add_vector("a", "m" + std::to_string(i), "text " + std::to_string(i));
  vm::chunkvault::CodingContextStore contexts(root);
  for (int i = 0; i < 3; ++i) {
    const std::string name = "f" + std::to_string(i);
    contexts.store_file_chunks("a", "/src/" + name + ".py",
                               Json::array({{{"hash_id", name}, {"content", "def " + name + "(): pass"}}}), "python",
                               "");
  }
}

TEST(FailedBuilds, APartWhoseFirstBuildRunsOutOfMemoryIsBuiltAgainByTheNextCall) {
  vmtest::TempDir dir;
  fill(dir.path());
  for (const Part& part : parts()) {
    // How many allocations the first call makes, with every one met.
    std::string expected;
    long needed = 0;
    {
      auto object = part.make(dir.path());
      // The count goes down by one per allocation, starting from the largest long.
      test_alloc::left = std::numeric_limits<long>::max();
      part.first(object.get());
      // Reading and resetting to -1 in one step gives the number of allocations made; -1 lets
      // every later allocation be met.
      needed = std::numeric_limits<long>::max() - test_alloc::left.exchange(-1);
      // The expected answer comes from a fresh object made with memory back, never from the one
      // just counted.
      expected = part.answer(part.make(dir.path()).get());
    }
    ASSERT_GT(needed, 0) << part.name;
    // Every allocation from the n-th on fails, for each n (a sample of 300
    // when there are more); each n in a child, so an ended process is seen.
    const long stride = needed / 300 + 1;
    for (long n = 0; n < needed; n += stride) {
      // A child per n keeps the parent's kept parts and allocation count unchanged and lets a
      // crash show as a signal.
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int code = 0;
        try {
          auto object = part.make(dir.path());
          test_alloc::left = n;
          try {
            part.first(object.get());
          } catch (const std::exception&) {
          }
          test_alloc::left = -1;
          // Exit 2 means a wrong answer after memory came back; exit 3 means make or answer itself
          // threw.
          code = part.answer(object.get()) == expected ? 0 : 2;
        } catch (...) {
          code = 3;
        }
        ::_exit(code);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << part.name << ", allocation " << n << " of " << needed << ": signal "
                                     << WTERMSIG(status);
      ASSERT_EQ(WEXITSTATUS(status), 0) << part.name << ", allocation " << n << " of " << needed;
    }
  }
}
}  // namespace
#endif
