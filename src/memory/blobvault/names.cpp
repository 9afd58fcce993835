/*
 * Decides whether text may serve as an object id, a ref name or a full ref path. The is_valid_*
 * functions only answer yes or no, and the require_* functions throw a value error that quotes the
 * rejected text.
 */
#include "memory/blobvault/names.hpp"

#include <string>

#include "base/errors.hpp"

namespace vm::blobvault {

bool is_valid_object_id(std::string_view sha) {
  // Upper-case hex digits are refused, so an id that differs only in case is invalid rather than
  // folded.
  if (sha.size() != 64) return false;
  for (char c : sha) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_valid_ref_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A doubled or trailing slash leaves an empty part: "a//b" and "a/" are both refused, and so
    // is a leading slash.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_valid_ref_path(std::string_view path) {
  for (std::string_view prefix : {"refs/heads/", "refs/tags/", "refs/agents/"}) {
    // substr at 0 clips to the path's length, so a path shorter than the prefix simply compares
    // unequal.
    if (path.substr(0, prefix.size()) == prefix) {
      return is_valid_ref_name(path.substr(prefix.size()));
    }
  }
  return false;
}

void require_object_id(std::string_view sha) {
  if (!is_valid_object_id(sha)) throw_value("Invalid object id: " + std::string(sha));
}

void require_ref_name(std::string_view name) {
  if (!is_valid_ref_name(name)) throw_value("Invalid ref name: " + std::string(name));
}

void require_ref_path(std::string_view path) {
  if (!is_valid_ref_path(path)) throw_value("Invalid ref path: " + std::string(path));
}

}  // namespace vm::blobvault
