// Stores that can hand out an agent's file contexts as an immutable snapshot
// implement this beside their store interface. A store returns the same
// pointer for as long as the records are unchanged (checked against its files,
// so writes by other processes count) and a new one after any change; the code
// search then reuses the search data it built for that snapshot instead of
// copying and re-reading every record on each search.
#pragma once
#include <memory>
#include <string>

#include "base/json.hpp"

namespace vm::codefinder {

class IContextSnapshots {
 public:
  virtual ~IContextSnapshots() = default;
  // The agent's "file_contexts" list, as load_agent_data would answer it.
  virtual std::shared_ptr<const Json> file_contexts_snapshot(const std::string& agent_id) = 0;
};

}  // namespace vm::codefinder
