// The hand-over of a writing call's answer before its change is stored.
//
// A call that raises has stored nothing, also when memory runs out, so what
// it hands back, and what its caller makes of that (the binding: Python
// objects, and the ids written into the caller's own values), is made before
// the change is stored. A writing call that takes a BeforeStore runs it once,
// with its whole answer, before its first write and holding no lock; what
// the hook throws is the call's error, with nothing stored. An empty hook is
// skipped.
//
// A call whose answer still depends on a step after its first write (a save
// that fails is logged and answered "partial", not raised) hands over every
// answer it may give (BeforeStore<std::vector<Json>>, most hopeful first,
// the one for the most failed steps last), and then answers one of them.
// The code tools run it under the agent's lock that orders their steps across
// stores (taken without the interpreter lock), but under no store mutex.
#pragma once
#include <functional>

namespace vm {

template <class Answer>
using BeforeStore = std::function<void(const Answer&)>;

}  // namespace vm
