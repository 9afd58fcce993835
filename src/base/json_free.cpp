// Freeing a JSON value without allocating: the body of every Json
// destruction (see json.hpp).
#include "base/json.hpp"

#include <memory>

namespace vm::json_detail {
namespace {

// A non-empty array or object: the value of its last member.
Json& last_member(Json& container) {
  if (container.is_array()) return container.get_ref<Json::array_t&>().back();
  return container.get_ref<Json::object_t&>().back().second;
}

void drop_last_member(Json& container) {
  if (container.is_array()) container.get_ref<Json::array_t&>().pop_back();
  else container.get_ref<Json::object_t&>().pop_back();
}

// A half-made container (see json.hpp) points to no members: get_ptr gives
// its null pointer, where empty() would follow it.
bool has_members(const Json& v) {
  if (const auto* array = v.get_ptr<const Json::array_t*>()) return !array->empty();
  if (const auto* object = v.get_ptr<const Json::object_t*>()) return !object->empty();
  return false;
}

// Takes `value` apart from its deepest last member upward, so every value
// destroyed is a leaf or an empty container (whose destruction does not
// come back here with members). The way back up is kept in the tree
// itself: on the way down, the slot a container leaves in its parent holds
// the chain of the parent's own ancestors, and the parent becomes the head
// of that chain. Each member is moved down once and up once: linear in the
// size of the value whatever its depth, with no stack of our own.
void take_apart(Json& value) noexcept {
  Json current(std::move(value));
  Json above;  // the chain of containers above `current`; null at the top
  for (;;) {
    if (has_members(current)) {
      Json& last = last_member(current);
      if (!has_members(last)) {
        drop_last_member(current);
        continue;
      }
      Json below(std::move(last));
      last = std::move(above);
      above = std::move(current);
      current = std::move(below);
      continue;
    }
    if (above.is_null()) return;
    current = std::move(above);  // frees the emptied container
    above = std::move(last_member(current));
    drop_last_member(current);
  }
}

// Destroys and deallocates what a value points to, with the allocator the
// library made it with (std::allocator, checked in json.hpp).
template <class T>
void free_one(T* p) noexcept {
  std::allocator<T> alloc;
  std::allocator_traits<std::allocator<T>>::destroy(alloc, p);
  std::allocator_traits<std::allocator<T>>::deallocate(alloc, p, 1);
}

template <class Members, class ValueOf>
void free_container(Members* members, ValueOf value_of) noexcept {
  while (!members->empty()) {
    Json& last = value_of(members->back());
    if (has_members(last)) take_apart(last);
    members->pop_back();
  }
  free_one(members);
}

}  // namespace

void free_array(Json::array_t* array) noexcept {
  free_container(array, [](Json& v) -> Json& { return v; });
}

void free_object(Json::object_t* object) noexcept {
  free_container(object, [](auto& member) -> Json& { return member.second; });
}

void free_binary(Json::binary_t* binary) noexcept { free_one(binary); }

}  // namespace vm::json_detail
