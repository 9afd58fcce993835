// MemorySource: the memory records a vector step follows, handed from the
// agent memory database to the memory vector store with each vector it asks
// for (a memory's new text, the vectors a search or a batch computes for
// records that had none).
//
// A vector is stored only while it is the vector of the text its memory
// holds. The step embeds without any lock, and meanwhile another call (of
// this process or another) may change the memory; so the store asks the
// records again under the lock where it stores the vector, the agent
// folder's (the vector file lies in the folder the records lie in), and
// stores nothing for a memory that holds another text by then: the call
// that wrote that text stores its own vector, or removes the old one.
//
// The records also decide which vectors are live. A vector whose id no
// memory of the records holds (a deleted memory's) is dead: a change of the
// file that comes with the records drops it when the file is rewritten, and
// counts it as bytes no live entry uses, so such vectors bring on a
// compaction (drop_unheld_memories). A change without records (a vector
// store used on its own, a host's records) keeps every vector: only the
// process that reads the records under the file's lock knows what the agent
// holds.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/held_folder.hpp"
#include "store/keyed_vector_file.hpp"

namespace vm::memory {

// The memory records of one agent folder, read as they are on disk now.
struct MemoryTexts {
  virtual ~MemoryTexts() = default;
  // Whether memory `id` holds `text` (its restatement, else its content).
  // Called only while this thread holds the lock of the folder the records
  // lie in (store::PathLock), taken by the vector store for its file.
  virtual bool holds(std::string_view id, std::string_view text) = 0;
  // Calls `visit` with the id of each memory the records hold now, whatever
  // its text. Called under that same lock.
  virtual void held_ids(const std::function<void(std::string_view id)>& visit) = 0;
  // A number that stays the same only while the ids held_ids visits stay
  // the same; nullopt when that is not known. Called under that same lock.
  virtual std::optional<uint64_t> held_ids_version() { return std::nullopt; }
};

struct MemorySource {
  // The agent's folder the records were stored into or read from, held
  // since: the vectors go into that very folder or nowhere.
  store::HeldFolder folder;
  // The records as that folder holds them when the vector is stored; null
  // for records a caller hands in, whose vectors are stored as they come.
  std::shared_ptr<MemoryTexts> texts;
  // The text replaces one the memory held (an update): when it cannot be
  // embedded, the memory's vector, the older text's, is removed (while the
  // memory holds the new text), so the next search embeds the text it holds.
  bool replaces = false;
};

// Within a change of the agent's vector file, under the folder's lock: when
// `from` comes with the records, the vectors of memories they no longer hold
// are dropped whenever the file is rewritten (KeyedVectorFile::Changes::
// drop_unheld_on_rewrite). Without records, nothing is.
void drop_unheld_memories(store::KeyedVectorFile::Changes& c, const MemorySource& from);

}  // namespace vm::memory
