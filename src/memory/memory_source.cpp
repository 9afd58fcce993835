/*
 * Lets a vector-file change drop vectors of memories the records no longer hold, the lambda
 * keeping its own pointer to them.
 */
#include "memory/memory_source.hpp"

namespace vm::memory {

void drop_unheld_memories(store::KeyedVectorFile::Changes& c, const MemorySource& from) {
  if (from.texts)
    c.drop_unheld_on_rewrite(
        [texts = from.texts](const store::KeyedVectorFile::Changes::KeyVisitor& visit) { texts->held_ids(visit); },
        from.texts->held_ids_version());
}

}  // namespace vm::memory
