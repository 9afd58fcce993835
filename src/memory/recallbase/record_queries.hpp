// The lookups every record kind shares: id prefix lookup, exact id match,
// filtered counts and the newest-first listing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vm::recallbase {

// The first record whose "id" equals `id` or whose str(id) starts with it
// (a missing id reads as ""), so "" finds the first record; null when none.
Json find_by_id_prefix(const std::vector<Json>& records, std::string_view id);
// The position of the first record whose "id" equals `id` exactly.
std::optional<size_t> find_exact_id(const std::vector<Json>& records, std::string_view id);

// A filter of null or "" keeps everything; otherwise record[key] == filter.
bool passes_filter(const Json& record, const char* key, const std::optional<std::string>& filter);
int64_t count_matching(const std::vector<Json>& records, const char* key, const std::optional<std::string>& filter);
// {"episodic": n, "semantic": n, "procedural": n, "working": n}: the memories
// of each of the four counted types, in that order (others count in none).
Json typed_memory_counts(const std::vector<Json>& memories);

// The records passing the filter, sorted by "created_at" (compared as Python
// compares the values; a missing one is "") newest first with ties in file
// order, then sliced [start:stop] with Python's slice rules.
Json list_newest_first(const std::vector<Json>& records, const char* key, const std::optional<std::string>& filter,
                       std::optional<int64_t> start, std::optional<int64_t> stop);

}  // namespace vm::recallbase
