// A reader that read a file without the lock while it was torn (the new tail
// there, the closing brace not yet turned into a comma) holds a torn view.
// The byte that completes it changes neither the file's size nor, within the
// clock's tick, its stamp; the reader's next change must read the file again
// under the lock instead of trusting that view: nothing of the other
// process's entry lost, and the now whole file never set aside.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/files.hpp"
#include "coding/codeembeds/codeembeds.hpp"
#include "coding/codeembeds_support.hpp"
#include "store/atomic_write.hpp"
#include "store/keyed_vector_file.hpp"
#include "support/temp_dir.hpp"

namespace {

struct Reader {
  const char* name;
  std::string rel;  // the vector file under the data folder
  // Opens a store on the folder; read() takes a view, add(key) changes it.
  std::function<std::pair<std::function<void()>, std::function<void(const std::string&)>>(const std::string& root)>
      open;
};

TEST(AppendMidway, TheNextChangeReadsTheFileAgain) {
  const Reader readers[] = {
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
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    vmtest::TempDir tmp;
    const std::string path = tmp / r.rel;
    vm::make_dirs(vm::py_dirname(path));
    const std::string whole = "{\"a\": [1.0]}";
    vm::store::atomic_write_file(path, whole + " \"b\": [2.0]}");  // the append's first step
    auto [read, add] = r.open(tmp.path());
    read();  // the torn view: {"a"}
    // The second step, as the other process makes it: one byte in place.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, ",", 1, static_cast<off_t>(whole.size() - 1)), 1);
    ::close(fd);
    add("c");
    EXPECT_EQ(vm::read_file(path), "{\"a\": [1.0], \"b\": [2.0], \"c\": [3.0]}");
    EXPECT_EQ(vm::list_dir(vm::py_dirname(path)), std::vector<std::string>{"vectors.json"});
  }
}

}  // namespace
