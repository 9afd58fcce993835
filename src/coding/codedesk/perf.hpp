// The facade's performance counters: four named counters, created in the
// order performance_profile reports them. Each holds total_ms, count and
// last_ms, integer zeros until fed. Safe under concurrent tool calls: one
// mutex covers every update and every read.
#pragma once
#include <mutex>
#include <string_view>

#include "base/fork_guard.hpp"
#include "base/json.hpp"

namespace vm::codedesk {

class PerfTracker {
 public:
  PerfTracker();
  // Adds one recording; an unknown operation name is ignored.
  void record(std::string_view op, double elapsed_ms);
  // {op: {"avg_ms": ..., "count": ...}} in counter order.
  Json profile() const;
  // The raw counters {op: {"total_ms", "count", "last_ms"}}.
  Json counters() const;

 private:
  mutable ForkGuardedMutex mu_;
  Json tracker_;
};

}  // namespace vm::codedesk
