// The hand-over of a writing call's answer before its change is stored.
//
// A call that raises has stored nothing, also when memory runs out, so what
// it hands back, and what its caller makes of that (the binding: Python
// objects, and the ids written into the caller's own values), is made before
// the change is stored. A writing call that takes a BeforeStore runs it once,
// with its whole answer, before its first write; what the hook throws is the
// call's error, with nothing stored. An empty hook is skipped.
//
// The hook never runs under a file's lock or the mutex that guards a file.
// It may run under a lock that only orders a call's own steps, always taken
// without the interpreter lock: the agent's lock of the code tools across
// their stores, the history's staging and per-agent mutexes.
//
// A call whose answer was made from a ref that another writer moved before
// the call could take the lock to store makes its answer again and runs the
// hook again; its last answer is the one it stores and returns.
//
// A call whose answer still depends on a step after its first write (a save
// that fails is logged and answered "partial", not raised) hands over every
// answer it may give (BeforeStore<std::vector<Json>>, most hopeful first,
// the one for the most failed steps last), and then answers one of them.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "base/json.hpp"

namespace vm {

template <class Answer>
using BeforeStore = std::function<void(const Answer&)>;

// Runs `call(hook)`, a call that hands its answer over as a From, and
// answers it as a To (a store's new id to a caller whose answer is JSON):
// the To is made when the From is handed over, before the change is stored,
// handed on to `before_store`, and moved out after, so nothing allocates
// once the change is stored.
template <class To, class From, class Call>
To answered_as(const BeforeStore<To>& before_store, Call&& call) {
  To answer{};
  call(BeforeStore<From>([&](const From& value) {
    answer = To(value);
    if (before_store) before_store(answer);
  }));
  return answer;
}

// Every count a call that stores up to `most` items may answer, most first:
// how many it stores is known only under the lock where it stores them
// (another writer may have stored or removed some meanwhile), and the hook
// never runs there.
inline std::vector<Json> count_answers(int64_t most) {
  std::vector<Json> out;
  out.reserve(static_cast<size_t>(most) + 1);
  for (int64_t n = most; n >= 0; --n) out.emplace_back(n);
  return out;
}

}  // namespace vm
