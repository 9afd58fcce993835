// The native services behind a Codedesk built over one root: the coding
// context store, the code embedding index (with the process-wide embedding
// client), the ingestion, the code search, the coding file system and the
// chunking engine, each reached through the facade's ports.
#pragma once
#include <memory>
#include <string>

#include "coding/codedesk/codedesk.hpp"
#include "coding/codeembeds/codeembeds.hpp"
#include "coding/codefinder/codefinder.hpp"
#include "coding/codeingest/codeingest.hpp"
#include "outside/codefolders/codefolders.hpp"

namespace vm::codedesk {

// The concrete objects, kept beside the ports so a host can reach them.
struct NativeServices {
  std::shared_ptr<ICodingContextStore> store;
  std::shared_ptr<codeembeds::Codeembeds> vectors;
  std::shared_ptr<codeingest::Codeingest> ingest;
  std::shared_ptr<codefinder::Codefinder> finder;
  std::shared_ptr<outside::Codefolders> folders;
};

// Builds the store, the index, the ingestion, the code search and the file
// system over `root_path`, in that order; a failing constructor propagates.
NativeServices make_native_services(const std::string& root_path);

// A code search over any store and a code embedding index.
std::shared_ptr<codefinder::Codefinder> make_codefinder(std::shared_ptr<ICodingContextStore> store,
                                                        std::shared_ptr<codeembeds::Codeembeds> vectors);

// The facade's ports over the concrete objects; the chunking engine is our
// own chunker.
DeskServices desk_services(const NativeServices& native);

// The chunking engine port over the native chunker and language detection.
std::shared_ptr<ChunkEnginePort> native_chunk_engine();

}  // namespace vm::codedesk
