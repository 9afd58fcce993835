/*
 * Gives an agent's stored contexts a folder view and content-named snapshots. Every call fetches
 * the contexts anew through the loader given at construction. list_dir groups the contexts by
 * language at the root, lists files under a language, and lists chunks under a file.
 * commit_snapshot writes each file's language and chunk names and hashes, naming the file by the
 * SHA-256 of its canonical text. get_diff reads two such files through load_snapshot, which
 * accepts only 64-character lowercase hex ids and files of the written shape, and compares the
 * chunks by hash.
 */
#include "outside/codefolders/codefolders.hpp"

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "store/agent_layout.hpp"
#include "store/atomic_write.hpp"
#include "store/data_files.hpp"
#include "store/path_lock.hpp"

namespace vm::outside {
namespace {

std::string text_or(const Json& m, const char* key, const char* fallback) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : fallback;
}

const Json& chunks_of(const Json& ctx) {
  static const Json& empty = *new Json(Json::array());
  auto it = ctx.find("chunks");
  return it != ctx.end() && it->is_array() ? *it : empty;
}

// What a snapshot keeps of one file: its language and its chunks' names and hashes.
Json file_summary(const Json& ctx) {
  Json chunks = Json::array();
  for (const Json& c : chunks_of(ctx)) {
    if (!c.is_object()) continue;
    Json entry = Json::object();
    // A chunk without a name is kept with a null name, and one without a hash id with "", so every
    // entry has both keys snapshot_shape requires.
    entry["name"] = c.contains("name") ? c["name"] : Json();
    entry["hash_id"] = c.contains("hash_id") ? c["hash_id"] : Json("");
    chunks.push_back(std::move(entry));
  }
  Json f = Json::object();
  f["language"] = text_or(ctx, "language", "unknown");
  f["chunks"] = std::move(chunks);
  return f;
}

// Returns the names of chunks whose hash_id equals none of other_hashes; each chunk is compared
// against every hash, so the cost is the product of the two list sizes.
Json chunk_names(const Json& chunks, const Json& other_hashes) {
  Json names = Json::array();
  for (const Json& c : chunks) {
    bool shared = false;
    for (const Json& h : other_hashes)
      if (py_equal(h, c["hash_id"])) {
        shared = true;
        break;
      }
    if (!shared) names.push_back(c["name"]);
  }
  return names;
}

// A snapshot as commit_snapshot writes it: {"files": {path: {"chunks":
// [{"name", "hash_id"}, ...], ...}, ...}, ...}.
bool snapshot_shape(const Json& snap) {
  if (!snap.is_object()) return false;
  auto files = snap.find("files");
  if (files == snap.end() || !files->is_object()) return false;
  for (const Json& f : *files) {
    if (!f.is_object()) return false;
    auto chunks = f.find("chunks");
    if (chunks == f.end() || !chunks->is_array()) return false;
    for (const Json& c : *chunks)
      if (!c.is_object() || !c.contains("name") || !c.contains("hash_id")) return false;
  }
  return true;
}

Json hashes_of(const Json& chunks) {
  Json out = Json::array();
  for (const Json& c : chunks) out.push_back(c["hash_id"]);
  return out;
}

}  // namespace

Codefolders::Codefolders(std::string root_path, ContextLoader load_contexts)
    : root_(std::move(root_path)), load_(std::move(load_contexts)) {}

// Uppercase hex is refused, as are any other length and any non-hex character.
bool Codefolders::valid_snapshot_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string Codefolders::snapshot_dir(const std::string& agent_id) const {
  return store::agent_folder(path_join(root_, "snapshots"), agent_id);
}

Json Codefolders::list_dir(const std::string& agent_id, const std::string& path) const {
  Json contexts = load_(agent_id);
  Json items = Json::array();
  // Leading and trailing slashes are trimmed, so "/python/" asks for "python" and "/" asks for the
  // root.
  std::string want = path;
  while (!want.empty() && want.front() == '/') want.erase(0, 1);
  while (!want.empty() && want.back() == '/') want.pop_back();

  if (want.empty()) {
    // One directory per language, in order of first appearance.
    for (const Json& ctx : contexts) {
      if (!ctx.is_object()) continue;
      std::string lang = text_or(ctx, "language", "unknown");
      bool seen = false;
      // Each language's item is found by a linear search over the items made so far.
      for (Json& item : items)
        if (item["name"] == lang) {
          item["file_count"] = item["file_count"].get<int64_t>() + 1;
          seen = true;
        }
      if (seen) continue;
      Json dir = Json::object();
      dir["name"] = lang;
      dir["type"] = "directory";
      dir["path"] = lang;
      dir["file_count"] = int64_t{1};
      items.push_back(std::move(dir));
    }
    return items;
  }

  for (const Json& ctx : contexts) {
    if (!ctx.is_object()) continue;
    std::string lang = text_or(ctx, "language", "unknown");
    std::string file = text_or(ctx, "file_path", "");
    // A path equal to a language name lists that language's files; this test comes first, so it
    // wins over a file whose path happens to be the same text.
    if (want == lang) {
      Json entry = Json::object();
      entry["name"] = py_basename(file);
      entry["type"] = "file";
      entry["path"] = file;
      entry["language"] = lang;
      entry["chunk_count"] = static_cast<int64_t>(chunks_of(ctx).size());
      items.push_back(std::move(entry));
    } else if (py_normpath(want) == py_normpath(file) || py_normpath(want) == py_normpath(lang + "/" + file)) {
      for (const Json& c : chunks_of(ctx)) {
        if (!c.is_object()) continue;
        Json entry = Json::object();
        entry["name"] = c.contains("name") ? c["name"] : Json("");
        entry["type"] = c.contains("type") ? c["type"] : Json("block");
        entry["start_line"] = c.contains("start_line") ? c["start_line"] : Json(0);
        entry["end_line"] = c.contains("end_line") ? c["end_line"] : Json(0);
        items.push_back(std::move(entry));
      }
      break;
    }
  }
  return items;
}

std::optional<std::string> Codefolders::commit_snapshot(const std::string& agent_id, const std::string& message,
                                                        const BeforeStore<std::string>& before_store) const {
  Json contexts = load_(agent_id);
  Json files = Json::object();
  for (const Json& ctx : contexts) {
    if (!ctx.is_object()) continue;
    // Files are keyed by path, so a later context with the same path replaces an earlier one, and
    // contexts without a text path share the key "".
    files[text_or(ctx, "file_path", "")] = file_summary(ctx);
  }
  Json snap = Json::object();
  snap["agent_id"] = agent_id;
  snap["message"] = message;
  // The time is part of the hashed text, so two commits of unchanged contexts get different ids
  // unless their times match.
  snap["created_at"] = now_iso();
  snap["files"] = std::move(files);
  std::string canonical = json_dumps(snap, DumpOptions{-1, true, false});
  std::string sha = sha256_hex(canonical);
  // The hand-over sees the id before the write, so it can see an id whose file is never written
  // when the write then fails.
  if (before_store) before_store(sha);
  try {
    store::make_data_dirs(snapshot_dir(agent_id), root_);
    store::clear_left_overs_once(snapshot_dir(agent_id));  // written without a lock
    store::atomic_write_file(path_join(snapshot_dir(agent_id), sha + ".json"), canonical, store::Durability::Record);
  } catch (const OSErrorEx&) {
    return std::nullopt;  // no snapshot was made; the tool reports the failure
  }
  return std::optional<std::string>(std::move(sha));  // moved: the snapshot is written, nothing is made now
}

std::optional<Json> Codefolders::load_snapshot(const std::string& agent_id, const std::string& sha) const {
  // Only ids of the written form reach the path, so an id can carry no path separator.
  if (!valid_snapshot_id(sha)) return std::nullopt;
  auto text = store::read_data_file_if_exists(path_join(snapshot_dir(agent_id), sha + ".json"));
  if (!text) return std::nullopt;
  // A snapshot that does not read back in the shape we wrote cannot be
  // compared, like a missing one.
  Json snap;
  try {
    snap = json_loads(*text);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!snapshot_shape(snap)) return std::nullopt;
  return snap;
}

std::optional<Json> Codefolders::get_diff(const std::string& agent_id, const std::string& sha_a,
                                          const std::string& sha_b) const {
  auto a = load_snapshot(agent_id, sha_a);
  auto b = load_snapshot(agent_id, sha_b);
  if (!a || !b) return std::nullopt;
  const Json& fa = (*a)["files"];
  const Json& fb = (*b)["files"];
  Json added = Json::array(), removed = Json::array(), modified = Json::array();
  int64_t unchanged = 0;
  // Added files follow the order of b's keys, removed ones the order of a's.
  for (auto it = fb.begin(); it != fb.end(); ++it)
    if (!fa.contains(it.key())) added.push_back(it.key());
  for (auto it = fa.begin(); it != fa.end(); ++it) {
    if (!fb.contains(it.key())) {
      removed.push_back(it.key());
      continue;
    }
    const Json& ca = (*it)["chunks"];
    const Json& cb = fb[it.key()]["chunks"];
    Json gone = chunk_names(ca, hashes_of(cb));
    Json fresh = chunk_names(cb, hashes_of(ca));
    // A file is unchanged only if no hash is new on either side and the counts match; e.g. hashes
    // [x, x] against [x] leave both name lists empty, yet the file is reported modified.
    if (gone.empty() && fresh.empty() && ca.size() == cb.size()) {
      ++unchanged;
      continue;
    }
    Json m = Json::object();
    m["file_path"] = it.key();
    m["chunks_added"] = std::move(fresh);
    m["chunks_removed"] = std::move(gone);
    modified.push_back(std::move(m));
  }
  Json diff = Json::object();
  diff["files_added"] = std::move(added);
  diff["files_removed"] = std::move(removed);
  diff["files_modified"] = std::move(modified);
  diff["files_unchanged"] = unchanged;
  return diff;
}

}  // namespace vm::outside
