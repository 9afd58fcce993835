// KeyedVectorFile: one {id: [numbers]} file (vector_file.hpp) as a keyed
// store shared by threads and processes: the memory vector store's
// <memory root>/agents/<safe id>/vectors.json, byte-identical to Python's
// json.dump(map, f) after every change.
//
// Each entry keeps its numbers (compact) and its formatted value text, so a
// full rewrite is a byte copy and never a reformat.
//
// update(fn) is the one way to change the file: under the folder's PathLock
// it reads the file again when its stamp differs from the one last seen
// (another process wrote it), lets `fn` make any number of changes, and
// saves once: an in-place append of the entries it added or replaced (the
// later entry of a key wins, vector_file.hpp), unless the compaction rule
// asks for a rewrite; an atomic rewrite after a removal. A change that names
// the keys still held (Changes::drop_unheld_on_rewrite) counts the others'
// entries as dead bytes for that rule and drops them with any rewrite.
// snapshot() hands readers an immutable map, cheap to copy, read again from
// disk when the file changed since: only the appended part when the file
// only grew by appends (read_appended), the whole file otherwise.
//
// A file that fails to load (json.loads' error, or a value that is not a
// list of numbers) is reported by snapshot(); update() starts from an empty
// map and, when it changes anything, writes the new file and keeps the
// failed one aside (replace_failed_file: never a moment without a file); a
// file an append left torn loads with its whole entries, and a copy of it is
// kept the same way when it is written over; such a load is told on standard
// error (partial_load.hpp), once read under the folder's PathLock, where the
// file is no other writer's append midway. A missing file is an empty map; update() creates
// the folder and, the first time, clears temporary files killed writers
// left there. Thread-safe: every member may be called from any thread.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <tsl/ordered_map.h>

#include "base/fork_guard.hpp"
#include "base/json.hpp"
#include "store/durability.hpp"
#include "store/file_stamp.hpp"
#include "store/path_lock.hpp"
#include "store/vector_file.hpp"

namespace vm::store {

struct VectorEntry {
  NumberList numbers;
  std::string text;  // the value as the file holds it: "[0.5, 1.0]"
  // The numbers do not give the value back (a bool, or an integer a double
  // holds only approximately): its exact form is `text`.
  bool text_only_exact = false;
};
using VectorEntryPtr = std::shared_ptr<const VectorEntry>;
using VectorEntries = tsl::ordered_map<std::string, VectorEntryPtr>;
using VectorEntriesSnapshot = std::shared_ptr<const VectorEntries>;

// An entry, its text formatted once here.
VectorEntryPtr make_vector_entry(NumberList numbers);
// An entry for a JSON list of numbers (bools count as numbers), its text the
// list as json.dumps writes it: every value exactly as given. TypeError for
// anything else.
VectorEntryPtr make_vector_entry(const Json& list);

class KeyedVectorFile {
 public:
  // The changes one update makes.
  class Changes {
   public:
    const VectorEntries& entries() const { return map_; }
    // reads() as this update found the entries.
    uint64_t reads() const { return reads_; }
    // True while the change only put entries (nothing erased or cleared):
    // then only the keys put (put_keys) hold other entries than before.
    bool puts_only() const { return puts_only_; }
    const std::vector<std::string>& put_keys() const { return put_keys_; }
    void put(const std::string& key, VectorEntryPtr value);
    bool erase(const std::string& key);
    void clear();
    // `held_keys(visit)` calls `visit` with each key someone still holds (a
    // key may come twice). Entries of other keys are dead: while the change
    // is appended they stay, counted as bytes no live entry uses, so they
    // bring on a compaction; a change that rewrites the file whole (that
    // compaction, a removal) drops them. Without it, every entry is live.
    // Called with the file's lock held, when the change is saved.
    // `held_version`, when given, stays the same only while the keys
    // `held_keys` visits stay the same: a change that only puts entries
    // then reuses the dead keys found last time instead of visiting every
    // key (a key new to the file counts as held until the next visit).
    using KeyVisitor = std::function<void(std::string_view key)>;
    void drop_unheld_on_rewrite(std::function<void(const KeyVisitor& visit)> held_keys,
                                std::optional<uint64_t> held_version = std::nullopt) {
      held_keys_ = std::move(held_keys);
      held_version_ = held_version;
    }

   private:
    friend class KeyedVectorFile;
    Changes(VectorEntries& map, uint64_t& entry_bytes) : map_(map), entry_bytes_(entry_bytes) {}
    VectorEntries& map_;
    uint64_t& entry_bytes_;  // the file's entry_bytes_, kept with map_
    bool puts_only_ = true;  // nothing was removed: the change may be appended
    bool changed_ = false;
    bool held_anew_ = false;  // a value put equal to the one held: the file stays, the snapshot is new
    uint64_t reads_ = 0;
    std::vector<std::string> put_keys_;  // the keys put, each once, in the order first put
    std::unordered_set<std::string> put_set_;
    std::function<void(const KeyVisitor&)> held_keys_;  // drop_unheld_on_rewrite's
    std::optional<uint64_t> held_version_;
  };

  // `root`, when given, is the data folder the file lies in: every folder
  // below it down to the file's is checked not to be a link (make_data_dirs).
  // `line_prefix` begins the line that tells of a load that kept part of the
  // file ("[Embedbank] ").
  explicit KeyedVectorFile(std::string path, Durability durability = Durability::Bulk, std::string root = {},
                           std::string line_prefix = {});

  const std::string& path() const { return path_; }
  // The entries now. Throws the load error of a file that fails to load.
  VectorEntriesSnapshot snapshot();
  // How many times the entries were read from disk (or started afresh from a
  // missing or unreadable file): each time they all become new objects. A
  // read of appended entries alone keeps the others and is not counted.
  uint64_t reads();
  // Applies `fn` to the entries as on disk now and saves once if it changed
  // anything. Throws OSError when the save fails (the file is then as
  // before, and the next call reads it again). The file's folder is made
  // when missing; with a held folder `into` (the step follows a call's
  // record step) it is not, and a folder missing or other than that one
  // means false: `fn` is not called and nothing is written.
  bool update(const std::function<void(Changes&)>& fn, const HeldFolder& into = {});
  // Removes the file under the folder's PathLock, so it never lands inside
  // another writer's load-change-save (whose save would bring the removed
  // entries back). A missing file or folder is fine; errors are OSError.
  void remove();

 private:
  // Under mutex_: reads the file again if its stamp differs from `seen_`.
  // `folder_locked`: under the folder's PathLock too, where a file taken
  // back in part is told; read without it, `unconfirmed_` is set instead.
  void refresh(bool folder_locked);
  // Under mutex_: applies the entries appended since `mark_` when the file
  // only grew by appends; false when it must be read whole.
  bool read_appended_part();
  // Under mutex_ and the folder's lock, before `c` is saved: erases the
  // entries of keys no one holds (Changes::drop_unheld_on_rewrite) when the
  // file is rewritten whole (`rewrites`, or a removal) or when appending `c`
  // would outgrow the held entries' compact file (should_compact), which
  // makes it a rewrite. The size of the compact file of the entries kept.
  uint64_t drop_unheld(Changes& c, bool rewrites);
  // Under mutex_: finds the entries of keys `c` names no one holds.
  void find_unheld(const Changes& c);
  // After map_ was read or replaced whole: counts its bytes again, and
  // forgets which keys were dead.
  void recount();

  std::string path_, dir_, root_, line_prefix_;
  Durability durability_;
  ForkGuardedMutex mutex_;
  VectorEntries map_;
  // The sum of vector_entry_size over map_, kept with every change, so the
  // compaction rule never measures every entry.
  uint64_t entry_bytes_ = 0;
  // The keys of map_ a change's held_keys did not visit, with their entries'
  // bytes, as of the held keys' version `version`.
  struct Unheld {
    std::optional<uint64_t> version;
    std::unordered_map<std::string, uint64_t> keys;
    uint64_t bytes = 0;
  };
  std::optional<Unheld> unheld_;
  VectorEntriesSnapshot snapshot_;
  bool loaded_ = false;
  uint64_t reads_ = 0;
  std::optional<FileStamp> seen_;
  std::optional<VectorFileMark> mark_;  // of the file as `map_` mirrors it, for read_appended
  std::optional<FileStamp> bad_stamp_;  // the file that failed to load
  std::exception_ptr bad_error_;
  bool recovered_ = false;      // the file holds a torn append: rewrite it whole
  bool unconfirmed_ = false;    // recovered_ from a read without the folder's lock
  bool temps_checked_ = false;  // killed writers' temporary files cleared by this store once
  VectorFileWriter writer_;
};

}  // namespace vm::store
