#include "coding/codeembeds/retired_ids.hpp"

#include <sys/stat.h>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "store/atomic_write.hpp"
#include "store/data_files.hpp"

namespace vm::codeembeds {
namespace {

// The ids of a list of text; nullopt for any other text.
std::optional<RetiredIds::Ids> parse_ids(const std::string& text) {
  Json doc;
  try {
    doc = json_loads(text);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!doc.is_array()) return std::nullopt;
  RetiredIds::Ids ids;
  for (const Json& id : doc) {
    if (!id.is_string()) return std::nullopt;
    ids.insert(id.get<std::string>());
  }
  return ids;
}

}  // namespace

const RetiredIds::Ids& RetiredIds::load() {
  const std::optional<store::FileStamp> now = store::file_stamp(path_);
  if (cached_ && now == seen_) return ids_;
  cached_ = false;
  ids_.clear();
  seen_ = now;
  if (now) {
    // A link or a FIFO where the list should be is no list: it is set aside
    // as a damaged one is, never read through.
    std::optional<std::string> text;
    if (S_ISREG(now->mode)) text = store::read_data_file_if_exists(path_);
    std::optional<Ids> ids = text ? parse_ids(*text) : std::nullopt;
    // Damaged: kept aside, and no vector counts as retired. The caller holds
    // the folder's lock, so this is no other writer's file midway.
    if (!ids) store::move_aside_if_unchanged(path_, *now);
    else ids_ = std::move(*ids);
  }
  cached_ = true;
  return ids_;
}

void RetiredIds::save(Ids ids) {
  cached_ = false;
  if (ids.empty()) {
    store::remove_data_file(path_);
  } else {
    Json list = Json::array();
    for (const std::string& id : ids) list.push_back(id);
    store::atomic_write_file(path_, json_dumps(list), store::Durability::Bulk);
  }
  // The list is in place: a stat that fails now only reads it again next time.
  seen_ = store::stamp_if_known(path_);
  ids_ = std::move(ids);
  cached_ = ids_.empty() || seen_.has_value();
}

}  // namespace vm::codeembeds
