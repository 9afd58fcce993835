// The answer of a writing call as a Python object, made before the call
// stores its change (vm::BeforeStore): a MemoryError while making it, or
// while writing into the caller's own objects, raises with nothing stored,
// and nothing that can fail is left for after the store.
#pragma once
#include <new>
#include <utility>
#include <vector>

#include "base/before_store.hpp"
#include "base/json.hpp"
#include "foreign_error.hpp"

namespace vmpy {

// Runs `call(hook)` without the GIL; the core runs the hook with its answer
// before it stores, and the hook makes `convert(answer)` with the GIL held.
// Answers the object made.
template <class Answer, class Call, class Convert>
nb::object answer_before_store(Call&& call, Convert&& convert) {
  nb::object answer;
  const vm::BeforeStore<Answer> hook = [&](const Answer& value) {
    vmpy::Gil gil;
    answer = foreign([&] { return nb::object(convert(value)); });
  };
  without_gil([&] { call(hook); });
  return answer;
}

// The same for a call that hands over each answer it may give and returns
// the one it gives (a Json): answers the object made for it. A result none
// of them matches was not handed over because nothing is stored after it is
// known (an error answer, or the answer of a foreign store object, which
// stores before answering), and is made now; should that run out of memory
// once a change is stored, the answer made last (the one for the most failed
// steps) is handed over rather than an error saying that nothing was stored.
template <class Call, class Convert>
nb::object answer_among_before_store(Call&& call, Convert&& convert) {
  std::vector<std::pair<vm::Json, nb::object>> made;
  const vm::BeforeStore<std::vector<vm::Json>> hook = [&](const std::vector<vm::Json>& answers) {
    vmpy::Gil gil;
    foreign([&] {
      for (const vm::Json& a : answers) made.emplace_back(a, nb::object(convert(a)));
    });
  };
  const vm::Json result = without_gil([&] { return call(hook); });
  for (const auto& [json, object] : made)
    if (json == result) return object;
  try {
    return nb::object(convert(result));
  } catch (const nb::python_error& e) {
    if (made.empty() || !e.matches(PyExc_MemoryError)) throw;
  } catch (const std::bad_alloc&) {
    if (made.empty()) throw;
  }
  return made.back().second;
}

}  // namespace vmpy
