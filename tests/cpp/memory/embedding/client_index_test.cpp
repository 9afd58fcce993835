// The cache index is trusted only for the very file it names and only as
// far as it proves: a damaged index, one naming another file of the same
// stamp, or a file damaged under its index never costs an entry the file
// holds and never hands a text another text's vector.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "client_support.hpp"

namespace {
using namespace embtest;
namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes over the file's bytes in place: the same file, as a damaged disk
// or a lost page leaves it.
void overwrite(const std::string& path, const std::string& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  f << bytes;
}

// Another file renamed into place, as a writer that leaves no index does.
void replace(const std::string& path, const std::string& bytes) {
  std::ofstream(path + ".new", std::ios::binary) << bytes;
  fs::rename(path + ".new", path);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The index's first line made to name the cache file as it stands now by
// its stamp (device, inode, size, times, mode), the rest of the line kept:
// what a coarse clock and a reused inode number give a different file.
void name_file_in_index(const std::string& dir) {
  struct stat st {};
  ASSERT_EQ(::lstat(E::cache_file_path(dir).c_str(), &st), 0);
  auto lines = lines_of(slurp(E::cache_index_path(dir)));
  ASSERT_FALSE(lines.empty());
  std::istringstream head(lines[0]);
  std::string field, rest;
  for (int i = 0; i < 6 && head >> field; ++i) {
  }
  std::getline(head, rest);
  auto ns = [](const timespec& t) { return std::to_string(int64_t{t.tv_sec} * 1000000000 + t.tv_nsec); };
  lines[0] = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
             ns(st.st_mtim) + " " + ns(st.st_ctim) + " " + std::to_string(st.st_mode) + rest;
  overwrite(E::cache_index_path(dir), joined(lines));
}

class IndexTrust : public ServiceTest {
 protected:
  // A client as a new process makes it; its load's lines are kept.
  std::shared_ptr<E::RemoteEmbeddingClient> fresh(const std::string& dir) {
    E::ClientOptions o;
    o.cache_path = dir;
    o.api_url = svc().rest_url();
    o.timeout = 5;
    return std::make_shared<E::RemoteEmbeddingClient>(o, env_of({}));
  }
  std::string text(int i) { return "cached text " + std::to_string(i); }
};

bool has_corrupt_copy(const std::string& dir) {
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) return true;
  return false;
}

TEST_F(IndexTrust, ADamagedIndexOrFileCostsNoEntryTheFileHolds) {
  // 300 entries written as a process writes them: a whole file at the 100th,
  // appends at the 200th and the 300th, an index after each.
  struct Written {
    std::string index_before_last;  // as the append of the 300th left it
    uint64_t last_append_at = 0;    // where that append began
    uint64_t page = 0;              // a page wholly inside it
  };
  using Damage = std::function<void(const std::string& dir, const Written&)>;
  auto zero_page = [](const std::string& dir, const Written& w) {
    std::string bytes = slurp(E::cache_file_path(dir));
    bytes.replace(w.page, 4096, std::string(4096, '\0'));
    overwrite(E::cache_file_path(dir), bytes);
  };
  auto index_lines = [](const std::string& dir) { return lines_of(slurp(E::cache_index_path(dir))); };
  struct Row {
    const char* name;
    Damage damage;
    enum { Whole, HeldBeforePage, HeldOutsidePage } held;
  };
  const Row rows[] = {
      {"cut at a line end after 100 of 300 entries",
       [&](const std::string& dir, const Written&) {
         auto l = index_lines(dir);
         l.resize(101);
         overwrite(E::cache_index_path(dir), joined(l));
       },
       Row::Whole},
      {"its stamp line only",
       [&](const std::string& dir, const Written&) { overwrite(E::cache_index_path(dir), index_lines(dir)[0] + "\n"); },
       Row::Whole},
      {"offsets shifted",
       [&](const std::string& dir, const Written&) {
         auto l = index_lines(dir);
         for (size_t i = 1; i < l.size(); ++i) {
           const size_t blank = l[i].find(' ');
           l[i] = std::to_string(std::stoull(l[i].substr(0, blank)) - 3) + l[i].substr(blank);
         }
         overwrite(E::cache_index_path(dir), joined(l));
       },
       Row::Whole},
      {"the file grown by an append the index does not list (a crash between the two renames)",
       [&](const std::string& dir, const Written& w) { overwrite(E::cache_index_path(dir), w.index_before_last); },
       Row::Whole},
      // A power cut that lost a page of the last append, the file flushed
      // before its index: the index on the disk is the one before it.
      {"a page of the last append lost, the index from before the append",
       [&](const std::string& dir, const Written& w) {
         zero_page(dir, w);
         overwrite(E::cache_index_path(dir), w.index_before_last);
       },
       Row::HeldBeforePage},
      // The same page lost under an index naming the file, as a writer that
      // did not flush the file first left it (or a damaged disk).
      {"a page of the last append lost, the index naming the damaged file",
       [&](const std::string& dir, const Written& w) {
         zero_page(dir, w);
         name_file_in_index(dir);
       },
       Row::HeldOutsidePage},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = fresh_dir("index_trust");
    std::map<int, std::vector<double>> vectors;
    Written w;
    {
      auto c = fresh(dir);
      for (int i = 0; i < 300; ++i) {
        if (i == 200) {
          w.index_before_last = slurp(E::cache_index_path(dir));
          w.last_append_at = fs::file_size(E::cache_file_path(dir)) - 1;
        }
        vectors[i] = c->embed(text(i))->tolist();
      }
    }
    const std::string file = slurp(E::cache_file_path(dir));
    w.page = (w.last_append_at + 4096) / 4096 * 4096;
    ASSERT_LT(w.page + 4096, file.size() - 1);
    // Which entries the damaged file still holds.
    auto entries = E::scan_cache_text(file);
    ASSERT_TRUE(entries && entries->size() == 300);
    std::set<int> held, lost;
    for (int i = 0; i < 300; ++i) {
      const auto& e = (*entries)[static_cast<size_t>(i)];
      ASSERT_EQ(e.key, E::RemoteEmbeddingClient::cache_key(text(i)));
      const uint64_t from = e.offset - 20, to = e.offset + e.length;  // "<16 hex digits>": 
      const bool before = to <= w.page, outside = before || from >= w.page + 4096;
      const bool kept = row.held == Row::Whole || (row.held == Row::HeldBeforePage ? before : outside);
      (kept ? held : lost).insert(i);
    }
    row.damage(dir, w);
    lines();
    svc().reset();

    // A new process answers every entry the file holds from the file.
    auto reader = fresh(dir);
    for (int i : held) ASSERT_EQ(reader->embed(text(i))->tolist(), vectors[i]) << i;
    EXPECT_EQ(requests().size(), 0u);
    int touched = -1;  // a text whose entry the lost page held
    for (int i : lost)
      if ((*entries)[static_cast<size_t>(i)].offset > w.page + 64) {
        touched = i;
        break;
      }
    if (row.held != Row::Whole) {
      ASSERT_GE(touched, 0);
      EXPECT_EQ(reader->embed(text(touched))->tolist(), vectors[touched]);  // asked again, never another's
    }
    for (int i = 300; i < 303; ++i) vectors[i] = reader->embed(text(i))->tolist();
    reader->save_cache();
    bool told = false;
    for (const auto& l : lines()) {
      EXPECT_EQ(l.find("Failed"), std::string::npos) << l;
      told |= l.rfind("[Embedding] Loaded only the first ", 0) == 0;
    }
    EXPECT_EQ(told, row.held != Row::Whole);
    EXPECT_EQ(has_corrupt_copy(dir), row.held != Row::Whole);

    // The file written keeps them all, for json.loads and for the next
    // process through the index it left.
    E::CacheMap whole;
    ASSERT_TRUE(E::load_cache_file(dir, whole));
    svc().reset();
    auto next = fresh(dir);
    held.insert({300, 301, 302});
    if (touched >= 0) held.insert(touched);
    for (int i : held) {
      ASSERT_TRUE(whole.contains(E::RemoteEmbeddingClient::cache_key(text(i)))) << i;
      EXPECT_EQ(next->embed(text(i))->tolist(), vectors[i]) << i;
    }
    EXPECT_EQ(requests().size(), 0u);
    EXPECT_EQ(next->cache_size(), whole.size());
    fs::remove_all(dir);
  }
}

TEST_F(IndexTrust, AnIndexNamingAnotherFileOfTheSameStampHandsNoTextAnotherTextsVector) {
  // A file rewritten by a writer that leaves no index, with the entries in
  // another order, the stamp the index names left the same (a reused inode
  // number, a clock coarser than the two writes): each text still gets its
  // own vector. Values of one length, so each place the index names holds
  // some other entry's value whole.
  const std::string dir = fresh_dir("same_stamp");
  fs::create_directories(dir);
  const double numbers[] = {0.125, 0.375, 0.625, 0.875};
  std::vector<std::vector<double>> values;
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 40; ++i) {
    values.push_back({numbers[i % 4], numbers[i / 4 % 4], numbers[i / 16]});
    std::string list;
    for (double d : values.back()) list += (list.empty() ? "[" : ", ") + std::to_string(d).substr(0, 5);
    entries.emplace_back(E::RemoteEmbeddingClient::cache_key("text " + std::to_string(i)), list + "]");
  }
  auto text_of = [](const std::vector<std::pair<std::string, std::string>>& es) {
    std::string out = "{";
    for (const auto& [k, v] : es) out += (out.size() > 1 ? ", \"" : "\"") + k + "\": " + v;
    return out + "}";
  };
  const std::string path = E::cache_file_path(dir);
  replace(path, text_of(entries));
  fresh(dir);  // scans the file and leaves its index
  ASSERT_TRUE(fs::exists(E::cache_index_path(dir)));
  std::reverse(entries.begin(), entries.end());
  replace(path, text_of(entries));
  name_file_in_index(dir);
  auto reader = fresh(dir);
  int wrong = 0;
  for (int i = 0; i < 40; ++i) wrong += reader->embed("text " + std::to_string(i))->tolist() != values[i];
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(requests().size(), 0u);
  fs::remove_all(dir);
}

}  // namespace
