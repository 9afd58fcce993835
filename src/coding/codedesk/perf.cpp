/*
 * Keeps per-operation timing counters behind one mutex: the constructor fixes the four operation
 * names, record adds to them, and profile and counters read them. Only the four names created here
 * ever collect data.
 */
#include "coding/codedesk/perf.hpp"

#include <string>

#include "base/pynum.hpp"

namespace vm::codedesk {

PerfTracker::PerfTracker() : tracker_(Json::object()) {
  for (const char* op : {"indexing", "retrieval", "search", "embedding"}) {
    Json c = Json::object();
    c["total_ms"] = 0;
    c["count"] = 0;
    c["last_ms"] = 0;
    tracker_[op] = std::move(c);
  }
}

void PerfTracker::record(std::string_view op, double elapsed_ms) {
  std::lock_guard lock(mu_);
  auto it = tracker_.find(std::string(op));
  // An unknown name changes nothing, so tracker_ never gains keys after construction.
  if (it == tracker_.end()) return;
  Json& c = *it;
  // total_ms starts as the integer 0; the first recording makes it a float.
  c["total_ms"] = c["total_ms"].get<double>() + elapsed_ms;
  c["count"] = c["count"].get<int64_t>() + 1;
  c["last_ms"] = py_round(elapsed_ms, 1);
}

Json PerfTracker::profile() const {
  std::lock_guard lock(mu_);
  Json profile = Json::object();
  for (auto it = tracker_.begin(); it != tracker_.end(); ++it) {
    int64_t count = (*it)["count"].get<int64_t>();
    Json entry = Json::object();
    // Average of total over count, e.g. 250.0 over 3 recordings gives 83.3; with no recordings it
    // stays the integer 0 and no division happens.
    if (count > 0) entry["avg_ms"] = py_round((*it)["total_ms"].get<double>() / static_cast<double>(count), 1);
    else entry["avg_ms"] = 0;
    entry["count"] = count;
    profile[it.key()] = std::move(entry);
  }
  return profile;
}

Json PerfTracker::counters() const {
  std::lock_guard lock(mu_);
  return tracker_;
}

}  // namespace vm::codedesk
