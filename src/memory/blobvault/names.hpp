// The rules that decide whether outside text may become a path under the
// store root. Every object id and ref name is checked here before any file
// access, so no caller can reach outside the objects and refs folders.
#pragma once
#include <string_view>

namespace vm::blobvault {

// Exactly 64 characters of 0-9 and a-f.
bool is_valid_object_id(std::string_view sha);

// Non-empty, no backslash, no NUL, and every "/"-separated part non-empty
// and neither "." nor "..". "team/alpha", "a..b" and ".hidden" are valid.
bool is_valid_ref_name(std::string_view name);

// "refs/heads/", "refs/tags/" or "refs/agents/" followed by a valid ref name.
bool is_valid_ref_path(std::string_view path);

// ValueError "Invalid object id: <sha>" / "Invalid ref name: <name>" /
// "Invalid ref path: <path>" unless valid.
void require_object_id(std::string_view sha);
void require_ref_name(std::string_view name);
void require_ref_path(std::string_view path);

}  // namespace vm::blobvault
