// Blobvault construction and the object half of the store.
#include <cerrno>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json_gates.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/zlib_codec.hpp"
#include "memory/blobvault/blobvault.hpp"
#include "memory/blobvault/names.hpp"
#include "store/atomic_write.hpp"
#include "store/data_files.hpp"
#include "store/temp_names.hpp"

namespace vm::blobvault {

namespace {
constexpr std::string_view kFreshHead = "ref: refs/heads/main\n";
}

Blobvault::Blobvault(std::string_view root_path, std::string_view data_root)
    : root_path_(py_abspath(root_path)),
      data_root_(data_root.empty() ? root_path_ : py_abspath(data_root)),
      objects_path_(path_join(root_path_, "objects")),
      refs_path_(path_join(root_path_, "refs")),
      heads_path_(path_join(refs_path_, "heads")),
      tags_path_(path_join(refs_path_, "tags")),
      agents_path_(path_join(refs_path_, "agents")) {
  ensure_dirs();
}

void Blobvault::ensure_dirs() const {
  check_no_nul(root_path_);
  for (const std::string* dir : {&objects_path_, &heads_path_, &tags_path_, &agents_path_}) {
    store::make_data_dirs(*dir, data_root_);
  }
  // Temporary files go to the root (so refs listings never see one); clear
  // what a killed writer left there.
  store::remove_stale_temps(root_path_);
  // Created under the refs lock, so a store set up late never replaces the
  // HEAD another process has just set.
  const std::string head = path_join(root_path_, "HEAD");
  const store::PathLock refs = lock_refs();
  if (!py_exists(head)) write_store_file(head, kFreshHead);
}

std::string Blobvault::object_path(std::string_view sha) const {
  require_object_id(sha);
  return path_join(path_join(objects_path_, sha.substr(0, 2)), sha.substr(2));
}

void Blobvault::write_store_file(const std::string& path, std::string_view bytes) const {
  // Every folder between the root and the file (the objects fan-out folder,
  // nested ref folders) is made when missing and checked to be a real folder,
  // so a link planted in the store never takes the write elsewhere.
  store::make_data_dirs(py_dirname(path), data_root_);
  store::atomic_write_file(path, bytes, store::Durability::Record, root_path_);
}

void Blobvault::write_object_bytes(std::string_view sha, std::string_view zlib_bytes) const {
  // Makes the fan-out folder, and objects_path should it have gone, if missing.
  write_store_file(object_path(sha), zlib_bytes);
}

std::string Blobvault::write_object(const Json& obj_data, std::string_view sha,
                                    const BeforeStore<std::string>& before_store) const {
  require_object_id(sha);
  // zlib.compress(data): one stream at the default level.
  const std::string bytes = zlib_compress(canonical_text(obj_data));
  std::string id(sha);
  if (before_store) before_store(id);
  write_object_bytes(sha, bytes);
  return id;
}

std::optional<std::string> Blobvault::read_object_text(std::string_view sha) const {
  if (!is_valid_object_id(sha)) return std::nullopt;
  const std::string path = object_path(sha);
  std::optional<std::string> bytes = store::read_data_file_if_exists(path);
  if (!bytes) return std::nullopt;
  return zlib_decompress(*bytes);
}

std::optional<Json> Blobvault::read_object(std::string_view sha) const {
  const std::optional<std::string> text = read_object_text(sha);
  if (!text) return std::nullopt;
  return decode_object(*text);
}

std::optional<Json> Blobvault::decode_object(std::string_view text) {
  utf8_require_valid(text);
  Json value = json_loads(text);
  if (value.is_null()) return std::nullopt;
  gate_map_result(value, "read_object");
  return value;
}

bool Blobvault::object_exists(std::string_view sha) const {
  return is_valid_object_id(sha) && py_exists(object_path(sha));
}

std::string Blobvault::store_object(const Json& obj_data, const BeforeStore<std::string>& before_store) const {
  return store_text(canonical_text(obj_data), before_store);
}

std::string Blobvault::store_text(std::string_view canonical, const BeforeStore<std::string>& before_store) const {
  std::string id = sha256_hex(canonical);
  if (before_store) before_store(id);
  store_encoded(id, [&] { return zlib_compress(canonical); });
  return id;
}

bool Blobvault::store_encoded(std::string_view sha, const std::function<std::string()>& zlib_bytes) const {
  if (object_exists(sha)) return false;
  write_object_bytes(sha, zlib_bytes());
  return true;
}

std::optional<ObjectStamp> Blobvault::object_stamp(std::string_view sha) const {
  if (!is_valid_object_id(sha)) return std::nullopt;
  return store::stamp_if_known(object_path(sha));
}

std::optional<Json> Blobvault::read_typed(std::string_view sha, std::string_view type) const {
  return of_type(read_object(sha), type);
}

std::optional<Json> Blobvault::of_type(std::optional<Json> data, std::string_view type) {
  if (!data || data->empty()) return std::nullopt;
  auto it = data->find("type");
  if (it == data->end() || !it->is_string() || it->get_ref<const std::string&>() != type) {
    return std::nullopt;
  }
  return data;
}

std::optional<MemoryBlob> Blobvault::get_blob(std::string_view sha) const {
  auto data = read_typed(sha, kTypeBlob);
  if (!data) return std::nullopt;
  return MemoryBlob::from_dict(*data);
}

std::optional<CognitiveTree> Blobvault::get_tree(std::string_view sha) const {
  auto data = read_typed(sha, kTypeTree);
  if (!data) return std::nullopt;
  return CognitiveTree::from_dict(*data);
}

std::optional<MemoryCommit> Blobvault::get_commit(std::string_view sha) const {
  auto data = read_typed(sha, kTypeCommit);
  if (!data) return std::nullopt;
  return MemoryCommit::from_dict(*data);
}

}  // namespace vm::blobvault
