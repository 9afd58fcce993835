// The Python-side Codeembeds object: the core store plus the client object
// the caller sees as `embedding_client`. Shared with the ingestion binding,
// which unwraps it to reach the core directly.
#pragma once
#include <memory>

#include "coding/codeembeds/codeembeds.hpp"
#include "common.hpp"

namespace vmpy {

struct PyCodeembeds {
  std::shared_ptr<vm::codeembeds::Codeembeds> core;
  nb::object client;
};

}  // namespace vmpy
