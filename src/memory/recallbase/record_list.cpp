#include "memory/recallbase/record_list.hpp"

#include <atomic>

#include "base/json_access.hpp"

namespace vm::recallbase {

std::string format_element(const Json& record) {
  DumpOptions opts;
  opts.indent = 2;
  opts.text_fallback = true;
  const std::string flat = json_dumps(record, opts);
  // Strings hold no raw line feeds (they are escaped), so every "\n" is a
  // line break of the layout and shifting the element is a per-line prefix.
  std::string out;
  out.reserve(flat.size() + flat.size() / 16 + 2);
  out += "  ";
  for (char c : flat) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

uint64_t RecordList::next_ids_version() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool RecordList::sole_holder() const {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer does not model fences (GCC refuses one under it),
  // so a sanitized build never trusts the count and copies instead: the
  // same records, and every other access still checked.
  return false;
#else
  // Only the lock holder makes new snapshots, so a count of one stays one;
  // the fence orders the change that follows after the last holder's reads
  // (its release of the count).
  if (records_.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
#endif
}

std::vector<Json>& RecordList::own() {
  if (!sole_holder()) records_ = std::make_shared<std::vector<Json>>(*records_);
  return *records_;
}

void RecordList::mark_synced() {
  only_appended_ = true;
  synced_count_ = records_->size();
  synced_length_ = bytes_.size();
}

void RecordList::assign(std::vector<Json> records) {
  only_appended_ = false;
  if (sole_holder()) {
    records_->clear();
  } else {
    records_ = std::make_shared<std::vector<Json>>();
  }
  spans_.clear();
  bytes_ = "[]";
  derived.reset();
  ids_version_ = next_ids_version();
  append_all(std::move(records));
}

void RecordList::append(Json record) {
  const std::string text = format_element(record);
  std::vector<Json>& records = own();
  if (records.empty()) {
    bytes_ = "[\n";
  } else {
    bytes_.resize(bytes_.size() - 2);  // drop "\n]"
    bytes_ += ",\n";
  }
  spans_.push_back(Span{bytes_.size(), text.size()});
  bytes_ += text;
  bytes_ += "\n]";
  records.push_back(std::move(record));
  ids_version_ = next_ids_version();
}

void RecordList::append_all(std::vector<Json> records) {
  std::vector<Json>& own_records = own();
  own_records.reserve(own_records.size() + records.size());
  spans_.reserve(spans_.size() + records.size());
  for (Json& r : records) append(std::move(r));
}

void RecordList::rebuild(const std::vector<std::string_view>& texts) {
  std::string out;
  std::vector<Span> spans;
  spans.reserve(texts.size());
  if (texts.empty()) {
    out = "[]";
  } else {
    size_t total = 4;
    for (auto t : texts) total += t.size() + 2;
    out.reserve(total);
    out += "[\n";
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) out += ",\n";
      spans.push_back(Span{out.size(), texts[i].size()});
      out += texts[i];
    }
    out += "\n]";
  }
  bytes_ = std::move(out);
  spans_ = std::move(spans);
  derived.reset();
  only_appended_ = false;
}

void RecordList::replace(size_t i, Json record) {
  const std::string text = format_element(record);
  std::vector<std::string_view> texts;
  texts.reserve(size());
  for (size_t k = 0; k < size(); ++k) texts.push_back(k == i ? std::string_view(text) : text_of(k));
  rebuild(texts);
  Json& held = own()[i];
  if (get_ref(held, "id", kNull) != get_ref(record, "id", kNull)) ids_version_ = next_ids_version();
  held = std::move(record);
}

void RecordList::erase(size_t i) {
  std::vector<std::string_view> texts;
  texts.reserve(size());
  for (size_t k = 0; k < size(); ++k)
    if (k != i) texts.push_back(text_of(k));
  rebuild(texts);
  std::vector<Json>& records = own();
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
  ids_version_ = next_ids_version();
}

void RecordList::keep_last(size_t keep) {
  if (size() <= keep) return;
  const size_t drop = size() - keep;
  std::vector<std::string_view> texts;
  texts.reserve(keep);
  for (size_t k = drop; k < size(); ++k) texts.push_back(text_of(k));
  rebuild(texts);
  std::vector<Json>& records = own();
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(drop));
  ids_version_ = next_ids_version();
}

}  // namespace vm::recallbase
