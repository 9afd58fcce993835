#include "coding/codedesk/records.hpp"
#include "base/json_gates.hpp"

#include "base/text.hpp"

namespace vm::codedesk {

Json check_map_result(Json value, std::string_view operation) {
  if (!value.is_object() && !value.is_null())
    throw_type(std::string(operation) + " must return dict or None, not " + py_type_name(value));
  return value;
}

Json error_result(std::string message) {
  Json r = Json::object();
  r["status"] = "error";
  r["message"] = std::move(message);
  return r;
}

}  // namespace vm::codedesk
