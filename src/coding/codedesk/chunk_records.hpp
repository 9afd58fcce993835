// Chunk maps from the chunking engine, each with its summary defaulted to
// "Code unit: <name>" ("unnamed" without a name) when it has none.
#pragma once
#include <string>

#include "base/json.hpp"
#include "coding/codedesk/ports.hpp"

namespace vm::codedesk {

Json chunk_records(ChunkEnginePort& engine, const Json& language, const std::string& content,
                   const std::string& file_path);

}  // namespace vm::codedesk
