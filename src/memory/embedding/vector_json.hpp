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
// The numbers of a JSON list as given: integers stay integers (true/false
// count as 1/0). Refused with create_vector's errors where it refuses the list.
NumberList number_list_from_json(const Json& list, const char* arg);
// True when a vector made from `numbers` gives them back unchanged: in the
// array backing, every element is a float exactly representable in 32 bits.
bool number_list_is_elements(const NumberList& numbers);
// The list form written to files: plain vectors keep int/bool elements as ints.
NumberList to_number_list(const Vector& v);

}  // namespace vm::embedding
