// The answer of a writing call as a Python object, made before the call
// stores its change (vm::BeforeStore): a MemoryError while making it, or
// while writing into the caller's own objects, raises with nothing stored,
// and nothing that can fail is left for after the store.
#pragma once
#include "base/before_store.hpp"
#include "foreign_error.hpp"

namespace vmpy {

// Runs `call(hook)` without the GIL; the core runs the hook with its answer
// before it stores, and the hook makes `convert(answer)` with the GIL held.
// Answers the object made.
template <class Answer, class Call, class Convert>
nb::object answer_before_store(Call&& call, Convert&& convert) {
  nb::object answer;
  const vm::BeforeStore<Answer> hook = [&](const Answer& value) {
    nb::gil_scoped_acquire gil;
    answer = foreign([&] { return nb::object(convert(value)); });
  };
  without_gil([&] { call(hook); });
  return answer;
}

}  // namespace vmpy
