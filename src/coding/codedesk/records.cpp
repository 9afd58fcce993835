/*
 * Builds the shared error answer: a map whose status is "error" and whose message is the given
 * text.
 */
#include "coding/codedesk/records.hpp"
#include "base/json_gates.hpp"

#include "base/text.hpp"

namespace vm::codedesk {

Json error_result(std::string message) {
  Json r = Json::object();
  r["status"] = "error";
  r["message"] = std::move(message);
  return r;
}

}  // namespace vm::codedesk
