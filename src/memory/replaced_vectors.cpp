#include "memory/replaced_vectors.hpp"

#include <mutex>

#include "base/files.hpp"
#include "base/text.hpp"
#include "store/agent_layout.hpp"

namespace vm::memory {

bool erase_replaced(store::KeyedVectorFile::Changes& c, const std::string& id, const std::string& text,
                    const MemorySource& from) {
  return c.entries().count(id) && from.texts && from.texts->holds(id, text) && c.erase(id);
}

store::KeyedVectorFile& ReplacedVectors::file(const std::string& agent_id) {
  std::lock_guard g(mu_);
  auto& slot = files_[safe_agent_id(agent_id)];
  if (!slot)
    slot = std::make_unique<store::KeyedVectorFile>(store::agent_file(root_, agent_id, "vectors.json"),
                                                    store::Durability::Bulk, root_, "[Recallbase] ");
  return *slot;
}

void ReplacedVectors::remove(const std::string& agent_id, const std::string& id, const std::string& text,
                             const MemorySource& from) {
  store::KeyedVectorFile& f = file(agent_id);
  // No vector file, no vector to remove: none of the older text can come
  // after this, as a vector is stored only while its memory holds the
  // text embedded, and the memory holds `text` by now.
  if (!stat_path(f.path(), false)) return;
  f.update(
      [&](store::KeyedVectorFile::Changes& c) {
        drop_unheld_memories(c, from);
        erase_replaced(c, id, text, from);
      },
      from.folder);
}

}  // namespace vm::memory
