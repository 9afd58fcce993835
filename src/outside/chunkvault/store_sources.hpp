// What the store derives from a file when it stores its context: the import
// records found in the chunks, the external packages among them, and the
// stamp of the source file that freshness is judged against.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/json.hpp"

namespace vm::chunkvault {

// {"size", "mtime_ns"} of a source file the user names (following links),
// or null when nothing is there. A stat that fails otherwise raises OSError:
// the stamp is stored with the context and decides which contexts are stale
// (and removed as such), so an unknown stamp is never taken for a file gone.
Json source_stamp(const std::string& file_path);

// Deletes one stored context file; a missing file is not an error.
void remove_context_file(const std::string& path);

// Import records of the chunks' contents, each module once, in order; lines
// are file lines when the chunk has an integer start_line. An unknown
// language ("auto") is detected from the path.
Json imports_of_chunks(const Json& chunks, const std::string& language, const std::string& file_path);

// The stems (base names without extension) of an agent's stored paths, each
// with the number of paths that have it; a stem no path has is absent.
using StemCounts = std::unordered_map<std::string, uint32_t>;
void count_stem(StemCounts& stems, const std::string& norm_path, int delta);

// The distinct top-level packages of the non-relative imports that name no
// file of the agent (`stems`) and no file or folder beside `file_path` or in
// the working directory.
Json external_packages(const Json& imports, const std::string& file_path, const StemCounts& stems);

}  // namespace vm::chunkvault
