/*
 * Hands back the engine's chunk maps in their order, giving each one whose summary is missing or
 * falsy the text "Code unit: " plus its name, or "unnamed" when it has no name.
 */
#include "coding/codedesk/chunk_records.hpp"

#include "coding/codedesk/records.hpp"

namespace vm::codedesk {

Json chunk_records(ChunkEnginePort& engine, const Json& language, const std::string& content,
                   const std::string& file_path) {
  Json out = Json::array();
  for (Json& record : engine.chunk_file(language, content, file_path)) {
    as_map(record);
    // A summary that is present but falsy, such as empty text or null, is replaced just as a
    // missing one is.
    if (!py_truthy(get_or(record, "summary", Json()))) {
      auto name = record.find("name");
      record["summary"] = "Code unit: " + (name == record.end() ? std::string("unnamed") : py_str(*name));
    }
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace vm::codedesk
