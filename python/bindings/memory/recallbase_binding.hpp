// The Python LocalRecallbase: the native store it wraps. Other areas that are
// handed a store object (the folder view, the session desk) reach the native
// store through it.
#pragma once
#include <memory>

#include "common.hpp"
#include "memory/recallbase/recallbase.hpp"

namespace vmpy {

struct PyRecallbase {
  std::shared_ptr<vm::recallbase::LocalRecallbase> core;
  nb::object agents_cache;  // kept for callers that look at it; nothing fills it
};

}  // namespace vmpy
