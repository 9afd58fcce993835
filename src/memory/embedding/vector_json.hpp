// Vectors to and from their JSON list form (the cache file, the service's
// answers).
#pragma once
#include "base/json.hpp"
#include "memory/embedding/vector.hpp"

namespace vm::embedding {

// create_vector over a JSON value: `arg` names the argument in the type error
// when the value is not a list ("data must be list, not int"); an element
// that is not a number (true/false count as 1/0) fails like float() would.
VectorPtr vector_from_json(const Json& list, const char* arg);
VectorPtr vector_from_json(const Json& list, const char* arg, Backing backing);
VectorPtr vector_from_number_list(const NumberList& numbers);
// The list form written to files: plain vectors keep int/bool elements as ints.
NumberList to_number_list(const Vector& v);

}  // namespace vm::embedding
