// The vector of a memory's older text, removed where no vector of its new
// text is stored: a memory's stored vector is always that of the text it
// holds, or absent (the next search embeds the text it holds).
//
// The agent memory database removes it itself when the change stores no
// new vector at all (an update to an empty text, an update in a process
// that keeps vectors off), straight from the agent's vector file; the
// memory vector store removes it when it could not embed the new text.
// Both remove it under one rule, erase_replaced.
#pragma once
#include <memory>
#include <string>
#include <unordered_map>

#include "base/fork_guard.hpp"
#include "memory/memory_source.hpp"
#include "store/keyed_vector_file.hpp"

namespace vm::memory {

// Within a change of the vector file, under the lock where the memory
// records are asked: erases memory `id`'s vector while the memory holds
// `text` (its new one); a memory changed again since is left to the call
// that changed it. True when it erased one.
bool erase_replaced(store::KeyedVectorFile::Changes& c, const std::string& id, const std::string& text,
                    const MemorySource& from);

// The vector files of one data folder's agents, as the agent memory
// database changes them without a vector store. Each file is kept loaded
// between calls (read again when another writer changed it), so a call
// costs a stat when the file is unchanged. Thread-safe.
class ReplacedVectors {
 public:
  explicit ReplacedVectors(std::string root) : root_(std::move(root)) {}

  // Removes memory `id`'s vector of an older text from the vector file in
  // `from.folder` (never another folder, never made), by erase_replaced.
  // Throws what the change throws: a step after the memory's change is
  // stored, whose caller tells its failure (its arguments made inside that
  // part too) and never raises it.
  void remove(const std::string& agent_id, const std::string& id, const std::string& text,
              const MemorySource& from);

 private:
  store::KeyedVectorFile& file(const std::string& agent_id);

  const std::string root_;
  ForkGuardedMutex mu_;  // guards files_
  std::unordered_map<std::string, std::unique_ptr<store::KeyedVectorFile>> files_;  // by safe agent id
};

}  // namespace vm::memory
