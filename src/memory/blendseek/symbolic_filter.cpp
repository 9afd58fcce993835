// The symbolic filter of Blendseek: person boost and time window.
#include "base/errors.hpp"
#include "base/text.hpp"
#include "memory/blendseek/blendseek.hpp"
#include "memory/blendseek/query_analysis.hpp"
#include "memory/embedbank/memory_record.hpp"

namespace vm::blendseek {

using embedbank::lowered_texts;
using embedbank::record_get;
using embedbank::score_of;

namespace {

// datetime.fromisoformat of a window bound: its date, or ValueError.
CivilDate bound_date(const Json& time_filter, const char* key) {
  // A missing bound raises through throw_key, a non-string bound a type error, and text that
  // parse_iso_date rejects a value error quoting the bound, so a time filter lacking either bound
  // fails the whole call instead of widening the window.
  const Json* v = record_get(time_filter, key);
  if (!v) throw_key(key);
  if (!v->is_string()) throw_type(std::string("fromisoformat: argument must be str"));
  auto d = parse_iso_date(v->get_ref<const std::string&>());
  if (!d) throw_value("Invalid isoformat string: " + py_repr(*v));
  return *d;
}

// The date of a hit, or nullopt when it has none that parses (it stays).
std::optional<CivilDate> hit_date(const Json& hit) {
  const Json* ts = record_get(hit, "created_at");
  // A falsy created_at, such as an empty string, falls through to timestamp just as an absent one
  // does.
  if (!ts || !py_truthy(*ts)) ts = record_get(hit, "timestamp");
  if (!ts || !py_truthy(*ts) || !ts->is_string()) return std::nullopt;
  return parse_iso_date(py_replace(ts->get_ref<const std::string&>(), "Z", "+00:00"));
}

}  // namespace

Json Blendseek::apply_symbolic_filter(const Json& results, const Json& query_analysis) {
  // Boosting and dropping work on this copy, so the caller's results are left as they were.
  Json filtered = results;
  const Json* persons = record_get(query_analysis, "persons");
  if (persons && py_truthy(*persons)) {
    std::vector<std::string> targets = lowered_texts(*persons);
    for (Json& hit : filtered) {
      const Json* mp = record_get(hit, "persons");
      std::vector<std::string> memory_persons = mp ? lowered_texts(*mp) : std::vector<std::string>{};
      int64_t match = 0;
      // Each target counts at most once because of the break, even when the memory lists that
      // person twice; targets ["ann", "bob"] against memory ["Ann", "ann"] give match 1 and a 0.2
      // boost.
      for (const auto& t : targets)
        for (const auto& m : memory_persons)
          if (t == m) {
            ++match;
            break;
          }
      // A hit with no matching person keeps its score field untouched, not even rewritten.
      if (match > 0) hit["hybrid_score"] = score_of(hit, "hybrid_score") + 0.2 * static_cast<double>(match);
    }
  }
  const Json* tf = record_get(query_analysis, "time_filter");
  if (tf && py_truthy(*tf)) {
    // Both bounds are parsed before any hit is looked at, so a malformed filter raises even when
    // there are no results.
    CivilDate start = bound_date(*tf, "start");
    CivilDate end = bound_date(*tf, "end");
    Json kept = Json::array();
    for (Json& hit : filtered) {
      std::optional<CivilDate> d = hit_date(hit);
      // The window is inclusive at both ends, and a hit with no parseable date is kept.
      if (!d || (start <= *d && *d <= end)) kept.push_back(std::move(hit));
    }
    filtered = std::move(kept);
  }
  // Ranking reads hybrid_score again after the boosts, so a person match can move a hit up.
  std::vector<double> scores;
  for (const Json& hit : filtered) scores.push_back(score_of(hit, "hybrid_score"));
  Json out = Json::array();
  for (size_t i : embedbank::rank_descending(scores)) out.push_back(std::move(filtered[i]));
  return out;
}

}  // namespace vm::blendseek
