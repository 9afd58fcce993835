// The ids of the vectors calls took out of use (an edit's removed chunks
// that no stored file names) but left in the vector file, where nothing reads
// them, until it is compacted. The list lives beside the vector file, in
// <agent folder>/retired_vectors.json (a JSON list of the ids), so that it
// outlives the process that retired them: every process, a one-call program
// included, compacts away what any earlier call retired, and only that. A
// vector stored through the store and named by no file is not on it, so no
// compaction drops it; one stored again after its retirement is taken off.
//
// The list is small beside the file it describes (an id per retired vector,
// and a compaction empties it), so a change rewrites it whole, as the
// vector file's class of write (not made durable): a list lost in a power
// cut only leaves its vectors in the file, never drops one.
//
// Not thread-safe: the owner serialises calls and holds the agent folder's
// PathLock around each load and save.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <tsl/ordered_set.h>

#include "store/file_stamp.hpp"

namespace vm::codeembeds {

inline constexpr const char* kRetiredFileName = "retired_vectors.json";

class RetiredIds {
 public:
  using Ids = tsl::ordered_set<std::string>;

  RetiredIds() = default;
  explicit RetiredIds(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The ids as the file holds them now: read again when its stamp changed,
  // none when it is missing. A file that is not a list of text is set aside
  // and holds none (its vectors stay live). An error reading it is raised
  // (OSError), as is running out of memory.
  const Ids& load();
  // Replaces the list: the file is rewritten, or removed when `ids` is
  // empty. Throws OSError with the old list in place.
  void save(Ids ids);
  // Takes `ids` off the list, writing it only when one of them was on it.
  template <class Range, class IdOf>
  void take_off(const Range& items, IdOf&& id_of) {
    const Ids& now = load();
    bool any = false;
    for (const auto& item : items) any = any || now.count(id_of(item));
    if (!any) return;
    Ids rest = now;
    for (const auto& item : items) rest.erase(id_of(item));
    save(std::move(rest));
  }
  // Forgets what was read: the next load reads the file.
  void forget() { cached_ = false; }

 private:
  std::string path_;
  bool cached_ = false;  // `ids_` mirrors the file as stamped in `seen_`
  std::optional<store::FileStamp> seen_;
  Ids ids_;
};

}  // namespace vm::codeembeds
