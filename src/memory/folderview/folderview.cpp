/*
 * Presents the memory store as a virtual folder tree made of fixed root folders, fixed subfolders
 * per category, and one generated file entry per record. Paths are trimmed of slashes, split on
 * '/', and their first segment is compared lowercased. list_dir routes on that category; for
 * record folders, list_records fetches the records and the *_to_nodes makers turn each one into a
 * node through stamp_of, generated_name and record_node. read_file and delete_file resolve a file
 * name back to its record through find_record. write_file stores new memories or documents, and
 * get_stats sums per-type counts into a map of totals.
 */
#include "memory/folderview/folderview.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/json_access.hpp"
#include "base/json_gates.hpp"
#include "base/json_numbers.hpp"
#include "base/text.hpp"
#include "memory/folderview/permissions.hpp"
#include "memory/record_access.hpp"

namespace vm::folderview {
namespace {

using memory::field;

// Only outer slashes are removed, and inner ones stay: "/a/b/" gives "a/b" and "///" gives "".
std::string trim_slashes(std::string_view path) {
  size_t b = 0, e = path.size();
  while (b < e && path[b] == '/') ++b;
  while (e > b && path[e - 1] == '/') --e;
  return std::string(path.substr(b, e - b));
}

// "a//b" -> "a", "", "b"; "" -> one empty segment.
std::vector<std::string> split_path(std::string_view path) {
  // Empty segments are kept, so the number and positions of segments match the text exactly.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.emplace_back(path.substr(start));
      return parts;
    }
    parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The first n code points of valid UTF-8 text (all of it when shorter).
std::string_view cp_prefix(std::string_view text, size_t n) {
  // Counts lead bytes only and stops at the lead byte of code point n+1. For "héllo" with n=2, the
  // loop breaks at byte 3 and the result is "hé".
  size_t i = 0;
  for (size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (seen++ == n) break;
  }
  return text.substr(0, i);
}

// What every entry maker reads of a record. Throws for a record that cannot
// be made into an entry (not a map, a created_at that is not text). The
// listing owns its records, so their texts move into the entries.
struct RecordStamp {
  // Points into the record, so it stays valid only while that record is alive and unchanged.
  Json* created = nullptr;  // created_at as stored, when present
  std::string id;           // text form of "id", or "unknown"
};

// A text field of a record the listing owns, taken out of it.
std::string take_text(Json& value) { return std::move(value.get_ref<std::string&>()); }

// A non-map record or a non-text created_at throws, which makes to_nodes skip the record. A text
// id is moved out of the record, and any other id is rendered with py_str.
RecordStamp stamp_of(Json& record) {
  gate_map(record, "record");
  RecordStamp s;
  s.created = field(record, "created_at");
  if (s.created && !s.created->is_string())
    throw_type("created_at must be str, not " + std::string(py_type_name(*s.created)));
  Json* id = field(record, "id");
  s.id = !id ? "unknown" : id->is_string() ? take_text(*id) : py_str(*id);
  return s;
}

// prefix + [timestamp part + "_"] + short id + suffix, where the timestamp
// part is created_at's first 19 characters with ":" as "-" ("unknown" when
// that is empty) and the short id the id text's first 8 characters.
std::string generated_name(std::string_view prefix, const RecordStamp& s, bool with_stamp, std::string_view suffix) {
  // For prefix "Log_", created_at "ab:cd" and id "123456789", with the stamp, this gives
  // "Log_ab-cd_12345678.txt".
  std::string name;
  name.reserve(prefix.size() + 32 + suffix.size());
  name += prefix;
  if (with_stamp) {
    const size_t start = name.size();
    if (s.created) name += cp_prefix(s.created->get_ref<const std::string&>(), 19);
    // Starts at start, so only the stamp part has ':' replaced and the prefix is left untouched.
    for (size_t i = start; i < name.size(); ++i)
      if (name[i] == ':') name[i] = '-';
    // Covers both a missing created_at and an empty one.
    if (name.size() == start) name += "unknown";
    name += '_';
  }
  name += cp_prefix(s.id, 8);
  name += suffix;
  return name;
}

// len(str(value)) in code points.
size_t text_form_length(const Json& v) {
  return v.is_string() ? cp_len(v.get_ref<const std::string&>()) : cp_len(py_str(v));
}

std::string join(std::string_view base, std::string_view name) {
  std::string p;
  p.reserve(base.size() + 1 + name.size());
  p += base;
  p += '/';
  p += name;
  return p;
}

// Makes one entry per record; a record whose entry fails is skipped. Only
// ordinary errors are absorbed: a host interrupt is no std::exception.
template <typename MakeEntry>
Json to_nodes(Json& records, MakeEntry&& make) {
  // A listing that is not an array gives no entries. Records that throw are dropped and the rest
  // keep their order.
  Json nodes = Json::array();
  if (!records.is_array()) return nodes;
  nodes.get_ref<Json::array_t&>().reserve(records.size());
  for (Json& record : records) {
    try {
      nodes.push_back(make(record));
    } catch (const std::exception&) {
    }
  }
  return nodes;
}

// The record types a checkpoint or log folder shows: its own name, and the
// types the store writes for that kind of record.
std::vector<std::string> accepted_types(std::string_view category, const std::string& kind) {
  // Any category or kind without an entry here accepts only the kind itself.
  if (category == "checkpoints") {
    if (kind == "snapshots") return {"snapshots", "snapshot"};
    if (kind == "sessions") return {"sessions", "session"};
  } else if (category == "logs") {
    if (kind == "activity") return {"activity", "mutation", "access"};
    if (kind == "errors") return {"errors", "error"};
  }
  return {kind};
}

// Python's a + b for two counts.
Json add_counts(const Json& a, const Json& b) {
  // Two ints are added exactly through py_int_add. A mix of number types is added as floats, and
  // anything else raises Python's TypeError text.
  if (is_py_int(a) && is_py_int(b)) return py_int_add(a, b);
  if (!is_py_number(a) || !is_py_number(b))
    throw_type(std::string("unsupported operand type(s) for +: '") + py_type_name(a) + "' and '" + py_type_name(b) +
               "'");
  return py_float_of(a) + py_float_of(b);
}

Json metadata_or_empty(const std::optional<Json>& metadata) {
  // A missing, non-map or empty metadata value becomes a fresh empty map.
  if (metadata && metadata->is_object() && !metadata->empty()) return *metadata;
  return Json::object();
}

// The folder a path acts on ("context/episodic") for the permission table.
std::string folder_of(const std::vector<std::string>& parts) { return py_lower(parts[0]) + "/" + parts[1]; }

// Merges listings that are each newest first into the first `limit` records
// newest first; nullopt when two heads carry the same stamp or a head has no
// text stamp, since their order is then not known here.
std::optional<Json> merge_newest_first(std::vector<Json>& lists, int64_t limit) {
  // next[i] is the cursor into list i. Each round takes the greatest head stamp, compared as byte
  // strings: with heads "b" and "a", list 0's record is taken. Taken records are moved out, so the
  // lists are consumed.
  std::vector<size_t> next(lists.size(), 0);
  Json out = Json::array();
  while (static_cast<int64_t>(out.size()) < limit) {
    const std::string* best = nullptr;
    size_t from = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
      if (next[i] >= lists[i].size()) continue;
      const Json* stamp = field(lists[i][next[i]], "created_at");
      if (!stamp || !stamp->is_string()) return std::nullopt;
      const std::string& s = stamp->get_ref<const std::string&>();
      if (best && s == *best) return std::nullopt;
      if (!best || s > *best) best = &s, from = i;
    }
    // Every list is exhausted, so the result holds fewer than limit records.
    if (!best) break;
    out.push_back(std::move(lists[from][next[from]++]));
  }
  return out;
}

// A node map in its key order, built without key lookups.
Json build_node(std::string name, std::string path, bool is_dir, Json size, Json last_modified,
                std::string_view content_type, Json id) {
  // Appends straight into the object's storage. The seven keys are distinct, so skipping the
  // lookup cannot create a duplicate.
  Json node(Json::value_t::object);
  auto& fields = node.get_ref<Json::object_t&>();
  fields.reserve(7);
  fields.emplace_back("name", std::move(name));
  fields.emplace_back("path", std::move(path));
  fields.emplace_back("type", is_dir ? "directory" : "file");
  fields.emplace_back("size", std::move(size));
  fields.emplace_back("last_modified", std::move(last_modified));
  fields.emplace_back("content_type", content_type);
  fields.emplace_back("id", std::move(id));
  return node;
}

// The entry of one record: a file under `base_path`.
Json record_node(std::string name, std::string_view base_path, Json size, RecordStamp&& s,
                 std::string_view content_type) {
  std::string path = join(base_path, name);
  // A base or name with outer slashes is trimmed, so an empty base gives "name" rather than
  // "/name".
  if (path.front() == '/' || path.back() == '/') path = trim_slashes(path);
  // A missing or empty created_at shows the current time. Otherwise the stamp text is moved out of
  // the record.
  const bool dated = s.created && !s.created->get_ref<const std::string&>().empty();
  return build_node(std::move(name), std::move(path), false, std::move(size),
                    dated ? Json(take_text(*s.created)) : Json(now_iso()), content_type, Json(std::move(s.id)));
}

}  // namespace

Json make_node(std::string_view name, bool is_dir, std::string_view path, const Json& size, const Json& date,
               std::string_view content_type, const Json& id) {
  // Same rule as record entries: only non-empty text counts as a date, and anything else becomes
  // the current time.
  Json last = date.is_string() && !date.get_ref<const std::string&>().empty() ? date : Json(now_iso());
  return build_node(std::string(name), trim_slashes(path), is_dir, size, std::move(last), content_type, id);
}

// Takes the text after the last '_' up to its first '.': "Log_ab-cd_12345678.txt" gives
// "12345678", "notes" gives "notes" and "x_.json" gives "".
std::string file_id_part(std::string_view name) {
  size_t us = name.rfind('_');
  std::string_view tail = us == std::string_view::npos ? name : name.substr(us + 1);
  size_t dot = tail.find('.');
  return std::string(dot == std::string_view::npos ? tail : tail.substr(0, dot));
}

Json memories_to_nodes(Json memories, std::string_view base_path) {
  return to_nodes(memories, [&](Json& m) {
    RecordStamp s = stamp_of(m);
    std::string name = generated_name("", s, true, ".json");
    const Json* content = field(m, "content");
    // content sets the size only when truthy; otherwise lossless_restatement does, and a record
    // with neither has size 0.
    const Json* text = content && py_truthy(*content) ? content : field(m, "lossless_restatement");
    auto size = static_cast<int64_t>(text ? text_form_length(*text) : 0);
    return record_node(std::move(name), base_path, size, std::move(s), "json");
  });
}

Json documents_to_nodes(Json documents, std::string_view base_path) {
  return to_nodes(documents, [&](Json& d) {
    RecordStamp s = stamp_of(d);
    Json* filename = field(d, "filename");
    if (filename) gate_text(*filename, "filename");
    // Every check runs before any text is moved out, so a failing record is skipped whole.
    Json size = get_or(d, "size_bytes", 0);
    if (!is_py_number(size)) throw_gate("size_bytes", "int", size);
    Json* content_type = field(d, "content_type");
    if (content_type) gate_text(*content_type, "content_type");
    std::string name = filename ? take_text(*filename) : generated_name("Doc_", s, false, ".md");
    std::string type = content_type ? take_text(*content_type) : "markdown";
    return record_node(std::move(name), base_path, std::move(size), std::move(s), type);
  });
}

Json checkpoints_to_nodes(Json checkpoints, std::string_view base_path) {
  return to_nodes(checkpoints, [&](Json& c) {
    RecordStamp s = stamp_of(c);
    std::string name = generated_name("Checkpoint_", s, true, ".json");
    const Json* metadata = field(c, "metadata");
    auto size = static_cast<int64_t>(metadata ? text_form_length(*metadata) : 2);
    return record_node(std::move(name), base_path, size, std::move(s), "json");
  });
}

Json logs_to_nodes(Json logs, std::string_view base_path) {
  return to_nodes(logs, [&](Json& l) {
    RecordStamp s = stamp_of(l);
    std::string name = generated_name("Log_", s, true, ".txt");
    const Json* details = field(l, "details");
    auto size = static_cast<int64_t>(details ? text_form_length(*details) : 2);
    return record_node(std::move(name), base_path, size, std::move(s), "text");
  });
}

Json LocalFolderview::list_records(const std::string& category, const std::string& agent_id,
                                   const std::string& kind) const {
  // Memories and documents are read straight from the store, capped at 100.
  if (category == "context") return store_->list_memories(agent_id, kind, 100);
  if (category == "documents") return store_->list_documents(agent_id, kind, 100);

  const bool checkpoints = category == "checkpoints";
  // Checkpoint folders show at most 50 records, and log folders at most 100.
  const int64_t limit = checkpoints ? 50 : 100;
  auto listing = [&](const std::optional<std::string>& type, int64_t n) {
    return checkpoints ? store_->list_checkpoints(agent_id, type, n) : store_->list_logs(agent_id, type, n);
  };
  std::vector<std::string> types = accepted_types(category, kind);
  // Folders with one accepted type, unknown kinds included, take a single listing.
  if (types.size() == 1) return listing(kind, limit);

  // Several types: each type's listing, merged newest first. The merge
  // keeps the store's order as long as the stamps it compares differ; two
  // equal stamps from different types (whose order is the file's) or a
  // record without a text stamp leave the order to the store's full listing.
  std::vector<Json> lists;
  for (const auto& type : types) {
    lists.push_back(listing(type, limit));
    // If any type's listing is not a list, the whole folder is shown empty.
    if (!lists.back().is_array()) return Json::array();
  }
  if (auto merged = merge_newest_first(lists, limit)) return std::move(*merged);

  // Falls back to the whole listing and keeps, in the store's order, the first limit records whose
  // type field is one of the accepted types. Records without a text type are passed over.
  Json all = listing(std::nullopt, memory::kWholeList);
  const char* key = checkpoints ? "checkpoint_type" : "log_type";
  Json kept = Json::array();
  if (!all.is_array()) return kept;
  for (Json& r : all) {
    if (static_cast<int64_t>(kept.size()) >= limit) break;
    const Json* t = field(r, key);
    if (!t || !t->is_string()) continue;
    if (std::find(types.begin(), types.end(), t->get_ref<const std::string&>()) != types.end())
      kept.push_back(std::move(r));
  }
  return kept;
}

Json LocalFolderview::list_dir(const std::string& agent_id, const std::string& path) const {
  static const std::array<const char*, 5> kRoot{"context", "documents", "checkpoints", "logs", "agents"};
  Json out = Json::array();
  std::string trimmed = trim_slashes(path);
  // The root always shows the same five folders.
  if (trimmed.empty()) {
    for (const char* name : kRoot) out.push_back(make_node(name, true, name));
    return out;
  }
  std::vector<std::string> parts = split_path(trimmed);
  std::string category = py_lower(parts[0]);

  if (category == "agents") {
    // "agents" alone lists each agent name as a folder, rendered with py_str.
    if (parts.size() == 1) {
      Json agents = store_->list_agents();
      if (agents.is_array())
        for (const Json& a : agents) {
          std::string name = py_str(a);
          out.push_back(make_node(name, true, "agents/" + name));
        }
      return out;
    }
    // Any deeper agents path shows these two entries, whatever the further segments are and
    // whether the agent exists.
    out.push_back(make_node("context", true, "agents/" + parts[1] + "/context"));
    out.push_back(make_node("stats", false, "agents/" + parts[1] + "/stats.json", 0, nullptr, "json"));
    return out;
  }

  static const std::array<std::pair<const char*, std::array<const char*, 4>>, 4> kSubfolders{{
      {"context", {"episodic", "semantic", "procedural", "working"}},
      {"documents", {"knowledge", "references", nullptr, nullptr}},
      {"checkpoints", {"snapshots", "sessions", nullptr, nullptr}},
      {"logs", {"activity", "errors", nullptr, nullptr}},
  }};
  // Null slots only pad the subfolder arrays and are skipped when listing.
  for (const auto& [cat, subs] : kSubfolders) {
    if (category != cat) continue;
    if (parts.size() == 1) {
      for (const char* sub : subs)
        if (sub) out.push_back(make_node(sub, true, category + "/" + sub));
      return out;
    }
    // The second segment is not checked against the subfolders, so any kind gets a listing.
    // Segments after the second are ignored.
    const std::string& kind = parts[1];
    Json records = list_records(category, agent_id, kind);
    std::string base = category + "/" + kind;
    if (category == "context") return memories_to_nodes(std::move(records), base);
    if (category == "documents") return documents_to_nodes(std::move(records), base);
    if (category == "checkpoints") return checkpoints_to_nodes(std::move(records), base);
    return logs_to_nodes(std::move(records), base);
  }
  // An unknown category lists nothing.
  return out;
}

// The record a listed file name stands for, or null. A document is first
// looked up by its stored file name (the name it is listed under); otherwise
// the name's id part is an id prefix. An empty id part finds nothing.
Json LocalFolderview::find_record(const std::string& category, const std::string& agent_id,
                                  const std::string& file_name) const {
  if (category == "documents") {
    // Scans every document in file order, and the first exact file-name match wins.
    Json docs = store_->documents_in_file_order(agent_id);
    if (docs.is_array())
      for (const Json& d : docs) {
        const Json* fn = d.is_object() ? field(d, "filename") : nullptr;
        if (fn && fn->is_string() && fn->get_ref<const std::string&>() == file_name) return d;
      }
  }
  std::string id = file_id_part(file_name);
  // Without an id part there is nothing to look up, because even documents that fell through the
  // name scan end here.
  if (id.empty()) return nullptr;
  Json found;
  if (category == "context") found = store_->get_memory_by_id(agent_id, id);
  else if (category == "documents") found = store_->get_document_by_id(agent_id, id);
  else if (category == "checkpoints") found = store_->get_checkpoint_by_id(agent_id, id);
  else if (category == "logs") found = store_->get_log_by_id(agent_id, id);
  // An unknown category leaves found null, and any falsy result counts as not found. A truthy
  // non-map raises the AttributeError text for "get".
  if (!py_truthy(found)) return nullptr;
  if (!found.is_object()) throw_no_attribute(found, "get");
  return found;
}

namespace {
bool serves_files(const std::string& category) {
  return category == "context" || category == "documents" || category == "checkpoints" || category == "logs";
}
}  // namespace

Json LocalFolderview::read_file(const std::string& agent_id, const std::string& virtual_path) const {
  std::vector<std::string> parts = split_path(trim_slashes(virtual_path));
  // A file path needs category, kind and file name. Segments after the third are ignored.
  if (parts.size() < 3) return nullptr;
  std::string category = py_lower(parts[0]);
  if (!serves_files(category)) return nullptr;
  Json record = find_record(category, agent_id, parts[2]);
  if (record.is_null()) return nullptr;

  Json out = Json::object();
  const Json empty_map = Json::object();
  if (category == "context") {
    // Memories are dumped with sorted keys, while checkpoints below keep their stored key order.
    out["content"] = json_dumps(record, {.indent = 2, .sort_keys = true, .text_fallback = true});
    out["metadata"] = get_or(record, "metadata", empty_map);
    out["type"] = "json";
  } else if (category == "documents") {
    out["content"] = get_or(record, "content", "");
    out["metadata"] = get_or(record, "metadata", empty_map);
    out["type"] = get_or(record, "content_type", "markdown");
  } else if (category == "checkpoints") {
    out["content"] = json_dumps(record, {.indent = 2, .text_fallback = true});
    out["metadata"] = get_or(record, "metadata", empty_map);
    out["type"] = "json";
  } else {
    // Log text is the stamp and action on one line, then a blank line and the indented details
    // dump.
    std::string text = py_str(get_or(record, "created_at", "")) + " - " + py_str(get_or(record, "action", "")) +
                       "\n\nDetails:\n" + json_dumps(get_or(record, "details", empty_map), {.indent = 2});
    out["content"] = std::move(text);
    out["metadata"] = Json::object();
    out["type"] = "text";
  }
  return out;
}

Json LocalFolderview::write_file(const std::string& agent_id, const std::string& virtual_path,
                                 const std::string& content, const std::optional<Json>& metadata,
                                 const std::optional<std::string>& actor, const BeforeStore<Json>& before_store) const {
  // Every path that stores nothing still calls before_store, passing null.
  const auto nothing = [&] {
    if (before_store) before_store(nullptr);
    return Json();
  };
  std::vector<std::string> parts = split_path(trim_slashes(virtual_path));
  if (parts.size() < 2) return nothing();
  // The permission check runs only when an actor is given, and before the category is looked at.
  if (actor && !permitted(folder_of(parts), *actor, "write")) return nothing();
  std::string category = py_lower(parts[0]);
  const std::string& kind = parts[1];
  // The kind segment becomes the memory type, and any file-name segment is ignored.
  if (category == "context") {
    memory::NewMemory m;
    m.agent_id = agent_id;
    m.content = content;
    m.memory_type = kind;
    m.metadata = metadata_or_empty(metadata);
    return store_->store_memory(m, before_store);
  }
  if (category == "documents") {
    // Without a file name, the name comes from the local wall-clock time to the second, so two
    // writes within the same second get the same name.
    std::string filename = parts.size() >= 3 ? parts[2] : "doc_" + strftime_local("%Y%m%d_%H%M%S", wall_now()) + ".md";
    return store_->store_document(agent_id, filename, content, kind, metadata_or_empty(metadata), before_store);
  }
  // Checkpoints, logs and unknown categories cannot be written.
  return nothing();
}

Json LocalFolderview::delete_file(const std::string& agent_id, const std::string& virtual_path,
                                  const std::optional<std::string>& actor) const {
  std::vector<std::string> parts = split_path(trim_slashes(virtual_path));
  // Deleting needs a file name. Here the last segment is taken as that name, and the store's
  // result is returned as is.
  if (parts.size() < 3) return false;
  if (actor && !permitted(folder_of(parts), *actor, "delete")) return false;
  std::string category = py_lower(parts[0]);
  if (!serves_files(category)) return false;
  Json record = find_record(category, agent_id, parts.back());
  if (record.is_null()) return false;
  const Json* id = field(record, "id");
  // A found record without an id raises KeyError rather than returning false.
  if (!id) throw_key("id");
  if (category == "context") return store_->delete_memory(agent_id, *id);
  if (category == "documents") return store_->delete_document(agent_id, *id);
  if (category == "checkpoints") return store_->delete_checkpoint(agent_id, *id);
  return store_->delete_log(agent_id, *id);
}

Json LocalFolderview::get_stats(const std::string& agent_id) const {
  auto count = [&](const std::string& category, const std::string& kind) {
    Json total;
    for (const auto& type : accepted_types(category, kind)) {
      // Sums one count per accepted type. A folder with a single type returns the store's count
      // untouched, while several are added with Python's rules.
      Json n = category == "context"       ? store_->count_memories(agent_id, type)
               : category == "documents"   ? store_->count_documents(agent_id, type)
               : category == "checkpoints" ? store_->count_checkpoints(agent_id, type)
                                           : store_->count_logs(agent_id, type);
      total = total.is_null() ? n : add_counts(total, n);
    }
    return total;
  };
  Json stats = Json::object();
  stats["agent_id"] = agent_id;
  Json context = Json::object(), documents = Json::object(), checkpoints = Json::object(), logs = Json::object();
  for (const char* k : {"episodic", "semantic", "procedural", "working"}) context[k] = count("context", k);
  for (const char* k : {"knowledge", "references"}) documents[k] = count("documents", k);
  for (const char* k : {"snapshots", "sessions"}) checkpoints[k] = count("checkpoints", k);
  for (const char* k : {"activity", "errors"}) logs[k] = count("logs", k);
  // The totals are read before the maps are moved into stats below.
  Json total_memories = add_counts(
      add_counts(add_counts(context["episodic"], context["semantic"]), context["procedural"]), context["working"]);
  Json total_documents = add_counts(documents["knowledge"], documents["references"]);
  stats["context"] = std::move(context);
  stats["documents"] = std::move(documents);
  stats["checkpoints"] = std::move(checkpoints);
  stats["logs"] = std::move(logs);
  stats["total_memories"] = std::move(total_memories);
  stats["total_documents"] = std::move(total_documents);
  return stats;
}

}  // namespace vm::folderview
