// A writer waiting for an agent folder's lock while another process removes
// the folder (delete_agent): every store that locks its folder makes it
// again and stores into the new one, rather than failing with ENOENT.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "coding/codeembeds/codeembeds.hpp"
#include "memory/recallbase/record_files.hpp"
#include "outside/chunkvault/coding_context_store.hpp"
#include "store/keyed_vector_file.hpp"
#include "support/temp_dir.hpp"
#include "support/waiting_call.hpp"

namespace {

using vm::Json;
using vmtest::TempDir;

// Gives a two-number vector of 0.5s for any text, so the code-vector store runs without a real
// model.
struct OneEmbedder : vm::codeembeds::ICodeEmbedder {
  vm::codeembeds::EmbeddedVector embed(const std::string&) override {
    vm::codeembeds::EmbeddedVector v;
    v.numbers.assign(2, 0.5);
    return v;
  }
  std::vector<vm::codeembeds::EmbeddedVector> embed_batch(const std::vector<std::string>& texts) override {
    // Returns one copy of that vector per input text, so the result always matches the input
    // length.
    return std::vector<vm::codeembeds::EmbeddedVector>(texts.size(), embed(""));
  }
};

TEST(RemovedFolder, AWriterWaitingForItsLockStoresIntoTheFolderMadeAgain) {
  // Each case names the folder its store locks, a write that may have to wait, and a check that
  // reads back through fresh store objects.
  const struct {
    const char* name;
    const char* folder;  // the folder the store locks, below the root
    std::function<void(const std::string&)> write;
    std::function<bool(const std::string&)> stored;
  } cases[] = {
      {"memory vectors", "agents/a",
       [](const std::string& root) {
         vm::store::KeyedVectorFile file(root + "/agents/a/vectors.json", vm::store::Durability::Bulk, root);
         file.update([](auto& c) { c.put("m", vm::store::make_vector_entry(vm::NumberList{{1.0}, {}})); });
       },
       [](const std::string& root) {
         vm::store::KeyedVectorFile file(root + "/agents/a/vectors.json", vm::store::Durability::Bulk, root);
         return file.snapshot()->count("m") == 1;
       }},
      {"code vectors", "agents/a",
       [](const std::string& root) {
         vm::codeembeds::Codeembeds store(root, std::make_shared<OneEmbedder>());
         // A false result is turned into a throw, so the EXPECT_NO_THROW on join below also
         // catches a refused add.
         if (!store.add_vector("a", "h", "text")) throw std::runtime_error("no vector");
       },
       [](const std::string& root) {
         return vm::codeembeds::Codeembeds(root, std::make_shared<OneEmbedder>()).has_vector("a", "h");
       }},
      {"records", "agents/a",
       [](const std::string& root) {
         vm::recallbase::RecordFiles files(root);
         // The agent lock is held across both the edit and the save.
         vm::recallbase::RecordFiles::AgentLock lock(files, "a");
         lock.edit("memories").append(Json{{"id", "m"}});
         lock.save("memories");
       },
       [](const std::string& root) {
         const std::string file = root + "/agents/a/memories.json";
         return vm::py_exists(file) && vm::read_file(file).find("\"m\"") != std::string::npos;
       }},
      {"file contexts", "agents/a/file_contexts",
       [](const std::string& root) {
         // Storing chunks for file /x.py should leave exactly one file context for agent a.
         vm::chunkvault::CodingContextStore(root).store_file_chunks("a", "/x.py", Json::array(), "python", "");
       },
       [](const std::string& root) {
         return vm::chunkvault::CodingContextStore(root).load_agent_data("a", "file_contexts").size() == 1;
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string root = dir.path(), folder = dir / c.folder;
    vm::make_dirs(folder);
    // Held as the removing process holds it: a lock of its own on the folder.
    const int held = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    // Only after this exclusive flock is taken may the writer start, so that it must wait.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // The write runs on another thread and blocks on the folder's lock.
    vmtest::WaitingCall writer([&] { c.write(root); });
    // While the lock is held, the check must not yet find the item stored.
    EXPECT_TRUE(writer.held_off([&] { return c.stored(root); })) << c.name;
    // Removes the whole agent folder, file_contexts included, while still holding the lock. The
    // writer therefore finds the folder gone once it gets through.
    std::filesystem::remove_all(dir / "agents/a");
    // Closing the only descriptor with the flock drops the lock and releases the writer.
    close(held);
    // The writer must remake its folder and not fail with ENOENT.
    EXPECT_NO_THROW(writer.join()) << c.name;
    EXPECT_TRUE(c.stored(root)) << c.name;
  }
}

}  // namespace
