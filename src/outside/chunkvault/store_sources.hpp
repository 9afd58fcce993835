// What the store derives from a file when it stores its context: the import
// records found in the chunks, the external packages among them, and the
// stamp of the source file that freshness is judged against.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/json.hpp"
#include "store/file_stamp.hpp"

namespace vm::chunkvault {

// The stamp a context keeps of the content it was made from, {"size",
// "mtime_ns"}: taken from the descriptor the content was read through, so a
// file written after the read compares stale.
Json source_stamp_of(const store::FileStamp& stamp);
// The same of a source file the user names as it is now (following links),
// or null when nothing is there. A stat that fails otherwise raises OSError:
// the stamp decides which contexts are stale (and removed as such), so an
// unknown stamp is never taken for a file gone.
Json source_stamp(const std::string& file_path);
// Whether a context stored with `stored` (its content's stamp, null when no
// file was there) is stale against `now` (source_stamp of its path): its
// file changed since the content was read, or is gone, or was never there.
bool stale_source(const Json& stored, const Json& now);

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
