// The hand-over of a writing call's answer before its change is stored.
//
// A call that raises has stored nothing, also when memory runs out, so what
// it hands back, and what its caller makes of that (the binding: Python
// objects, and the ids written into the caller's own values), is made before
// the change is stored. A writing call that takes a BeforeStore runs it once,
// with its whole answer, before its first write and holding no lock; what
// the hook throws is the call's error, with nothing stored. An empty hook is
// skipped. A call whose answer was made from a ref that another writer moved
// before the call could take the lock to store makes its answer again and
// runs the hook again; its last answer is the one it stores and returns.
#pragma once
#include <functional>

namespace vm {

template <class Answer>
using BeforeStore = std::function<void(const Answer&)>;

}  // namespace vm
