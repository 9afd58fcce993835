// Our agent memory database behind the folder view's and the session desk's
// store port: each call forwards to the LocalRecallbase method of the same
// name. Values the session desk passes on unchecked (the fields of a memory
// fact) are checked here as the store's own entry checks them.
#pragma once
#include <memory>

#include "memory/folderview/recall_port.hpp"
#include "memory/recallbase/recallbase.hpp"

namespace vm::memory {

std::shared_ptr<RecallPort> recallbase_port(std::shared_ptr<recallbase::LocalRecallbase> store);

}  // namespace vm::memory
