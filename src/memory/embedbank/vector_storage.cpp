/*
 * VectorStorage keeps the file stamp, an in-sync flag and the saved entry count. save uses them to
 * choose between appending the new entries and a full rewrite. load and remove reset that state,
 * and failed loads mark the file to be moved aside first.
 */
#include "memory/embedbank/vector_storage.hpp"

#include <cerrno>
#include <unistd.h>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "memory/embedding/vector_json.hpp"

namespace vm::embedbank {

namespace cf = codeembeds;

bool VectorStorage::unchanged_on_disk() const { return cf::stamp_of(path_) == seen_; }

std::optional<VectorMap> VectorStorage::load() {
  // load never sets saved_count_, so the first save after a load rewrites the whole file.
  in_sync_ = false;
  seen_ = cf::stamp_of(path_);
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(path_);
    if (!text) {
      move_aside_first_ = false;
      return std::nullopt;
    }
    VectorMap map;
    cf::ParseOutcome outcome = cf::parse_vector_file(*text, map);
    if (outcome == cf::ParseOutcome::Null) throw_type("vector file holds null, not an object");
    // Every value must be a list create_vector accepts.
    for (auto it = map.begin(); it != map.end(); ++it)
      if (!it->second->is_numbers())
        it.value() = cf::make_stored(
            embedding::to_number_list(*embedding::vector_from_json(*it->second->other, "data")));
    // A file recovered from a torn tail is moved aside before the next save overwrites it.
    move_aside_first_ = outcome == cf::ParseOutcome::Recovered;
    return map;
  } catch (...) {
    // Only a file that was read but failed to parse is moved aside. A failed read leaves nothing
    // to keep.
    move_aside_first_ = text.has_value();
    throw;
  }
}

void VectorStorage::make_dir() const { make_dirs(dir_); }

void VectorStorage::save(const VectorMap& map, bool appended_only) {
  if (move_aside_first_ && py_exists(path_)) move_aside(path_);
  move_aside_first_ = false;
  // Example: with 5 saved and a map of 7, entries 5 and 6 are appended. With 7 saved and a map of
  // 7, nothing is written.
  bool grow = appended_only && in_sync_ && saved_count_ <= map.size() && unchanged_on_disk();
  double started = perf_ms();
  // Cleared during the write, so a write that throws leaves the next save a full rewrite.
  in_sync_ = false;
  if (!grow) {
    seen_ = cf::write_vector_file(path_, map);
    ++stats_.full_writes;
  } else if (saved_count_ < map.size()) {
    seen_ = cf::append_vector_file(path_, map, saved_count_, seen_->size);
    ++stats_.appends;
  }
  stats_.seconds += (perf_ms() - started) / 1000.0;
  in_sync_ = true;
  saved_count_ = map.size();
}

void VectorStorage::remove() {
  // A failed unlink throws an OSError that carries errno, and the state below is then left
  // unchanged.
  if (py_exists(path_) && ::unlink(path_.c_str()) != 0) throw_os(errno, path_);
  seen_.reset();
  in_sync_ = false;
  saved_count_ = 0;
  move_aside_first_ = false;
}

}  // namespace vm::embedbank
