// The one native module, velmora_mcp._native. Each area registers itself
// (see common.hpp); this file only runs the registrations in name order.
#include <algorithm>
#include <map>

#include "common.hpp"

namespace vmpy {
namespace {
std::map<std::string, RegisterFn>& registry() {
  static std::map<std::string, RegisterFn>& r = *new std::map<std::string, RegisterFn>();
  return r;
}
}  // namespace

Registrar::Registrar(const char* name, RegisterFn fn) { registry()[name] = fn; }

}  // namespace vmpy

NB_MODULE(_native, m) {
  m.doc() = "velmora_mcp native core";
  for (auto& [name, fn] : vmpy::registry()) fn(m);
}
