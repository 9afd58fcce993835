// The Python-side objects of the code services: each core object plus the
// Python objects it was built over, which its attributes answer. Shared by
// the service bindings and by Codedesk, whose attributes are these objects
// wrapped around the very services the facade uses.
#pragma once
#include <memory>

#include "coding/codeembeds/codeembeds.hpp"
#include "coding/codefinder/codefinder.hpp"
#include "coding/codeingest/codeingest.hpp"
#include "common.hpp"
#include "outside/codefolders/codefolders.hpp"

namespace vmpy {

struct PyCodeembeds {
  std::shared_ptr<vm::codeembeds::Codeembeds> core;
  nb::object client;
};

struct PyCodeingest {
  std::shared_ptr<vm::codeingest::Codeingest> core;
  nb::object store, embedbank, client;
};

struct PyCodefinder {
  nb::object store, embedbank, embedding_client;
  std::shared_ptr<vm::codefinder::Codefinder> core;
};

struct PyCodefolders {
  std::shared_ptr<vm::outside::Codefolders> core;
  nb::object store;
};

}  // namespace vmpy
